"""An SMTP sink for the notification tests: a real SMTP server (aiosmtpd) that offers STARTTLS,
accepts AUTH only over TLS, and writes every message it takes as one JSON file.

usage: smtp_sink.py <cert.pem> <key.pem> <out dir> <user> <password> [plain]
With "plain" it offers no STARTTLS and takes AUTH over plain TCP, as a server whose STARTTLS was
removed on the way would. Every AUTH it receives adds a line to <out dir>/auth.
Prints the port it listens on, then serves until killed.
"""
import email
import email.policy
import json
import os
import socket
import ssl
import sys
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

cert, key, out, user, password = sys.argv[1:6]
plain = sys.argv[6:7] == ["plain"]


class Handler:
    count = 0

    async def handle_DATA(self, server, session, envelope):
        msg = email.message_from_bytes(envelope.content, policy=email.policy.default)
        record = {
            "from": envelope.mail_from,
            "to": envelope.rcpt_tos,
            "tls": session.ssl is not None,
            "auth": session.authenticated,
            "header_from": str(msg["From"]),
            "header_to": str(msg["To"]),
            "subject": str(msg["Subject"]),
            "content_type": msg.get_content_type(),
            "charset": msg.get_content_charset(),
            "body": msg.get_content(),
        }
        Handler.count += 1
        tmp = os.path.join(out, "msg%d.tmp" % Handler.count)
        with open(tmp, "w") as f:
            json.dump(record, f)
        os.rename(tmp, os.path.join(out, "msg%d.json" % Handler.count))
        return "250 OK"


def authenticate(server, session, envelope, mechanism, auth_data):
    with open(os.path.join(out, "auth"), "a") as f:
        f.write("%s tls=%s\n" % (mechanism, session.ssl is not None))
    ok = auth_data.login.decode() == user and auth_data.password.decode() == password
    return AuthResult(success=ok)


ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)
s = socket.socket()
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
s.close()
if plain:
    controller = Controller(Handler(), hostname="127.0.0.1", port=port, authenticator=authenticate,
                            auth_required=bool(user), auth_require_tls=False)
else:
    controller = Controller(Handler(), hostname="127.0.0.1", port=port, tls_context=ctx, require_starttls=True,
                            authenticator=authenticate, auth_required=bool(user), auth_require_tls=True)
controller.start()
print(port, flush=True)
while True:
    time.sleep(3600)
