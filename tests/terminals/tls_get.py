"""GET over TLS for the listener tests: tls_get.py URL CAFILE [CERT KEY].

Prints the status and the body ("200 body"), or "ERROR" and the reason when no answer came."""
import ssl
import sys
import urllib.request

url, cafile = sys.argv[1], sys.argv[2]
ctx = ssl.create_default_context(cafile=cafile)
if len(sys.argv) > 4:
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
try:
    with urllib.request.urlopen(url, context=ctx, timeout=30) as r:
        print(r.status, r.read().decode(), end="")
except Exception as e:  # any failure is the answer
    print("ERROR", type(e).__name__, e, end="")
