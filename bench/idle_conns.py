#!/usr/bin/env python3
"""Idle keep-alive connections against a running server, and what they cost it in memory.

    idle_conns.py PORT PID COUNT PATH [HEADER...]

Reads the server's VmRSS (/proc/PID/status), opens COUNT connections to 127.0.0.1:PORT, sends
one keep-alive GET of PATH on each and reads its answer, so every connection is left idle
after a served request; then reads VmRSS again, holding the connections, and prints both.
"""
import selectors
import socket
import sys


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise SystemExit("no VmRSS for pid " + pid)


def main():
    port, pid, count, path = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
    headers = "".join(h + "\r\n" for h in sys.argv[5:])
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{headers}\r\n".encode()
    before = rss_kib(pid)

    sel = selectors.DefaultSelector()
    conns, pending = [], 0
    # In batches, so the listen backlog never overflows.
    batch = 500
    for start in range(0, count, batch):
        for _ in range(min(batch, count - start)):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(request)
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ, bytearray())
            conns.append(s)
            pending += 1
        # Each answer complete once its header and Content-Length bytes are in.
        while pending:
            for key, _ in sel.select(timeout=60):
                data = key.data
                chunk = key.fileobj.recv(65536)
                if not chunk:
                    raise SystemExit("server closed a connection")
                data += chunk
                head, sep, body = bytes(data).partition(b"\r\n\r\n")
                if not sep:
                    continue
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                if len(body) >= length:
                    if not head.startswith(b"HTTP/1.1 200"):
                        raise SystemExit("unexpected answer: " + head.split(b"\r\n")[0].decode())
                    sel.unregister(key.fileobj)
                    pending -= 1
    after = rss_kib(pid)
    print(f"idle {before / 1024:.1f} MiB; with {count} idle keep-alive connections {after / 1024:.1f} MiB "
          f"({(after - before) / count:.2f} KiB each)")
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()
