/*
 * Runs a loopback proxy that forwards each client request over a fresh upstream connection and
 * counts clients that hang up before the answer. The accept thread starts one Serve thread per
 * client. Serve reads one request, rewrites it with Upstream, sends it on, then polls both sides
 * until the upstream answers or the client goes away. fds_ holds the open client and upstream
 * descriptors under mu_, so the destructor can shut them down. The count of departed clients is
 * read with left or awaited with WaitLeft.
 */
#include "support/leaving_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "support/ports.h"
#include "support/process.h"

namespace support {

namespace {

// One request's head and Content-Length body; false when the client closed first.
bool ReadRequest(int fd, std::string& head, std::string& body) {
  std::string buf;
  auto fill = [&] {
    char tmp[16384];
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return false;
  head = buf.substr(0, end);
  size_t len = 0;
  for (size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
    at += 2;
    const std::string line = head.substr(at, head.find("\r\n", at) - at);
    if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) len = std::stoul(line.substr(15));
  }
  while (buf.size() < end + 4 + len)
    if (!fill()) return false;
  // Only one request is taken; anything the client sends after it is ignored, since Serve handles
  // one request per connection.
  body = buf.substr(end + 4, len);
  return true;
}

// The request as nginx passes it on: HTTP/1.0, its own Connection, the client's address.
std::string Upstream(const std::string& head, const std::string& body) {
  const size_t first = head.find("\r\n");
  std::string line = head.substr(0, first);
  // Replaces the protocol version after the last space: "POST /pay HTTP/1.1" becomes "POST /pay
  // HTTP/1.0".
  line = line.substr(0, line.rfind(' ')) + " HTTP/1.0";
  std::string out = line + "\r\n";
  for (size_t at = first; at != std::string::npos && at < head.size();) {
    at += 2;
    const size_t next = head.find("\r\n", at);
    const std::string field = head.substr(at, next == std::string::npos ? std::string::npos : next - at);
    // The client's Connection and Keep-Alive fields are left out, since a Connection: close of the
    // proxy's own is appended below.
    if (strncasecmp(field.c_str(), "connection:", 11) != 0 && strncasecmp(field.c_str(), "keep-alive:", 11) != 0)
      out += field + "\r\n";
    at = next;
  }
  return out + "X-Real-IP: 127.0.0.1\r\nX-Forwarded-For: 127.0.0.1\r\nConnection: close\r\n\r\n" + body;
}

// Loops because send may write only part of the data; it returns false on an error or a zero-byte
// write.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

LeavingProxy::LeavingProxy(uint16_t upstreamPort) : upstream_(upstreamPort) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("leaving proxy: cannot listen");
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

LeavingProxy::~LeavingProxy() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  for (auto& t : threads_) t.join();
}

size_t LeavingProxy::left() const {
  std::lock_guard lock(mu_);
  return left_;
}

// Waits through WaitUntil, for at most the given seconds, for left() to reach n.
bool LeavingProxy::WaitLeft(size_t n, int seconds) const {
  return WaitUntil([&] { return left() >= n; }, std::chrono::seconds(seconds));
}

void LeavingProxy::AcceptLoop() {
  for (;;) {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void LeavingProxy::Serve(int client) {
  // Closed under the lock, so that the destructor never shuts down a number reused since.
  auto drop = [&](int fd) {
    std::lock_guard lock(mu_);
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
    ::close(fd);
  };
  std::string head, body;
  int up = -1;
  if (ReadRequest(client, head, body)) {
    up = ConnectLoopback(upstream_, 90);  // proxy_read_timeout 90s
    std::lock_guard lock(mu_);
    // Registered in fds_ so that the destructor can shut the upstream connection down too.
    if (up >= 0) fds_.push_back(up);
  }
  // A failed read, connect or send closes both sides without any answer to the client.
  if (up < 0 || !SendAll(up, Upstream(head, body))) {
    if (up >= 0) drop(up);
    return drop(client);
  }
  for (;;) {
    // POLLRDHUP reports the client's half-close while the proxy is still waiting on the upstream.
    pollfd p[2] = {{up, POLLIN, 0}, {client, POLLRDHUP, 0}};
    // A timeout of 90000 ms, or a poll error, ends the exchange with both sides closed and nothing
    // counted.
    if (::poll(p, 2, 90000) <= 0) break;
    if (p[0].revents != 0) {
      std::string answer;
      char tmp[16384];
      // Reads until the upstream closes or errors, then relays everything read to the client in
      // one send.
      for (ssize_t n; (n = ::recv(up, tmp, sizeof tmp, 0)) > 0;) answer.append(tmp, static_cast<size_t>(n));
      SendAll(client, answer);
      break;
    }
    if (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
      drop(up);  // before it is counted: a test that waits for the count finds it closed
      {
        std::lock_guard lock(mu_);
        ++left_;
      }
      return drop(client);
    }
  }
  // After a relayed answer, or a timeout, both descriptors are closed and removed from fds_.
  drop(up);
  drop(client);
}

}  // namespace support
