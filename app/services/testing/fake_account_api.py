#!/usr/bin/python3
"""A scriptable stand-in for the service's account API, for the account
client's tests.

    fake_account_api.py DIR CONTROL DEFAULT REGIONAL SILENT WRONGHOST UNKNOWNCA

Makes a test CA and certificates in DIR (ca.pem is the one to trust), then
listens on 127.0.0.1:
  CONTROL    plain HTTP: POST /script {"listener", "path", "responses": [...]}
             queues answers (the last one repeats); GET /requests?listener=X
             lists what X received; POST /release {"name"} lets the
             answers held under that name go; POST /reset forgets all
  DEFAULT, REGIONAL   HTTPS with a certificate for IP 127.0.0.1
  SILENT     accepts TCP connections and never answers
  WRONGHOST  HTTPS with a certificate for another name (trusted CA)
  UNKNOWNCA  HTTPS with a self-signed certificate for 127.0.0.1
An answer is {"status", "body", "headers", "body_size", "hold"}; one with
"hold" is sent only once that name is released (at most 60 s later); unscripted paths get
404 {"message": "no script"}. Prints "ready" once listening; exits when its
standard input closes.
"""
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
scripts = {}   # (listener, path) -> [answer, ...]
received = {}  # listener -> [request, ...]
holds = {}     # name -> threading.Event


def hold_event(name):
    with lock:
        return holds.setdefault(name, threading.Event())


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certs(d):
    def p(name):
        return os.path.join(d, name)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2",
            "-subj", "/CN=fake account api test ca",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, san in (("server", "IP:127.0.0.1,DNS:localhost"), ("wrong", "DNS:wrong.example")):
        openssl("req", *ec, "-keyout", p(name + ".key"), "-out", p(name + ".csr"), "-subj", "/CN=" + name)
        with open(p(name + ".ext"), "w") as f:
            f.write("subjectAltName=" + san + "\n")
        openssl("x509", "-req", "-in", p(name + ".csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                "-CAcreateserial", "-out", p(name + ".pem"), "-days", "2", "-extfile", p(name + ".ext"))
    openssl("req", "-x509", *ec, "-keyout", p("unknown.key"), "-out", p("unknown.pem"), "-days", "2",
            "-subj", "/CN=unknown", "-addext", "subjectAltName=IP:127.0.0.1")


def handler_for(listener):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            path = urllib.parse.urlsplit(self.path).path
            if listener == "control":
                return self.control(path, body)
            with lock:
                received.setdefault(listener, []).append({
                    "method": self.command, "path": self.path,
                    "headers": {k: v for k, v in self.headers.items()},
                    "body": body.decode("utf-8", "replace")})
                queue = scripts.get((listener, path))
                if queue:
                    spec = queue.pop(0) if len(queue) > 1 else queue[0]
                else:
                    spec = {"status": 404, "body": '{"message": "no script"}'}
            if "hold" in spec:
                hold_event(spec["hold"]).wait(60)
            self.send(spec)

        def control(self, path, body):
            with lock:
                if path == "/script":
                    req = json.loads(body)
                    scripts[(req["listener"], req["path"])] = list(req["responses"])
                    out = {}
                elif path == "/requests":
                    q = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                    out = received.get(q["listener"][0], [])
                elif path == "/release":
                    holds.setdefault(json.loads(body)["name"], threading.Event()).set()
                    out = {}
                elif path == "/reset":
                    scripts.clear()
                    received.clear()
                    for event in holds.values():
                        event.set()
                    holds.clear()
                    out = {}
                else:
                    out = {"message": "unknown control"}
            self.send({"status": 200, "body": json.dumps(out)})

        def send(self, spec):
            data = spec.get("body", "").encode()
            if "body_size" in spec:
                data = b"a" * spec["body_size"]
            self.send_response(spec.get("status", 200))
            for k, v in spec.get("headers", {}).items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = answer

    return Handler


class QuietServer(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # failed handshakes are what some tests want


def serve_https(port, listener, d, cert):
    srv = QuietServer(("127.0.0.1", port), handler_for(listener))
    srv.daemon_threads = True
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(d, cert + ".pem"), os.path.join(d, cert + ".key"))
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()


def serve_silent(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(64)
    held = []

    def loop():
        while True:
            c, _ = s.accept()
            held.append(c)  # never answered, never closed

    threading.Thread(target=loop, daemon=True).start()


def main():
    d = sys.argv[1]
    control, default, regional, silent, wronghost, unknownca = (int(x) for x in sys.argv[2:8])
    make_certs(d)
    serve_https(control, "control", d, None)
    serve_https(default, "default", d, "server")
    serve_https(regional, "regional", d, "server")
    serve_https(wronghost, "wronghost", d, "wrong")
    serve_https(unknownca, "unknownca", d, "unknown")
    serve_silent(silent)
    print("ready", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
