#!/usr/bin/env python3
# A small HTTPS server for the HTTP client tests, on 127.0.0.1 with an ephemeral port that it prints first.
#   https_server.py <cert.pem> <key.pem> <folder>
# Paths:
#   /ok                  200 "hello"
#   /redirect/<n>        302 to /redirect/<n-1>; /redirect/0 answers 200 "landed"
#   /status/<code>/...   that status with the body "error page <code>", or with the body of the file that
#                        /files/... would serve for the rest of the path when there is one
#   /sleep/<s>           waits s seconds, then 200
#   /trickle             200 with a long body sent one byte per second
#   /huge                200 announcing a body of 100 MiB, sent one byte per second
#   /ua                  200 with the request's User-Agent
#   /echo                the request headers and body as JSON (any method)
#   /files/<a>/<b>...    the file <folder>/files/<a>_<b>..., 404 when missing
#   /key/<name>          GET: <folder>/records/<name> (404 when missing; <name>.status holds a status to answer
#                        instead); POST: stores the body there, 200
# Every request is appended as "<method> <path>" to <folder>/requests.log.
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CERT, KEY, FOLDER = sys.argv[1], sys.argv[2], sys.argv[3]
LOG_LOCK = threading.Lock()


def safe_name(name):
    return "/" not in name and name not in ("", ".", "..")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        with LOG_LOCK:
            with open(os.path.join(FOLDER, "requests.log"), "a") as log:
                log.write("%s %s\n" % (self.command, self.path))

    def reply(self, status, body, content_type="text/plain", extra=None):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def handle_any(self):
        self.record()
        parts = self.path.split("?")[0].strip("/").split("/")
        head = parts[0]
        if head == "ok":
            return self.reply(200, "hello")
        if head == "redirect" and len(parts) == 2:
            n = int(parts[1])
            if n <= 0:
                return self.reply(200, "landed")
            return self.reply(302, "moved", extra={"Location": "/redirect/%d" % (n - 1)})
        if head == "status" and len(parts) >= 2:
            code = int(parts[1])
            served = os.path.join(FOLDER, "files", "_".join(parts[2:]))
            if len(parts) > 2 and safe_name("_".join(parts[2:])) and os.path.isfile(served):
                with open(served, "rb") as f:
                    return self.reply(code, f.read(), "application/json")
            return self.reply(code, "error page %d" % code)
        if head == "sleep" and len(parts) == 2:
            time.sleep(float(parts[1]))
            return self.reply(200, "slept")
        if head == "trickle":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            try:
                for _ in range(100000):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(1)
            except OSError:
                pass
            return
        if head == "huge":
            self.send_response(200)
            self.send_header("Content-Length", str(100 * 1024 * 1024))
            self.end_headers()
            try:
                for _ in range(100000):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(1)
            except OSError:
                pass
            return
        if head == "ua":
            return self.reply(200, self.headers.get("User-Agent", ""))
        if head == "echo":
            data = {"method": self.command, "headers": {k: v for k, v in self.headers.items()},
                    "body": self.body().decode("utf-8", "replace")}
            return self.reply(200, json.dumps(data), "application/json")
        if head == "files" and len(parts) >= 2 and safe_name("_".join(parts[1:])):
            path = os.path.join(FOLDER, "files", "_".join(parts[1:]))
            if not os.path.isfile(path):
                return self.reply(404, "no such file")
            with open(path, "rb") as f:
                return self.reply(200, f.read(), "application/octet-stream")
        if head == "key" and len(parts) >= 2:
            name = "_".join(parts[1:])
            if not safe_name(name):
                return self.reply(400, "bad name")
            records = os.path.join(FOLDER, "records")
            os.makedirs(records, exist_ok=True)
            path = os.path.join(records, name)
            if self.command == "POST":
                data = self.body()
                with open(path, "wb") as f:
                    f.write(data)
                return self.reply(200, "stored")
            if os.path.isfile(path + ".status"):
                with open(path + ".status") as f:
                    code = int(f.read().strip())
                return self.reply(code, "error page %d" % code)
            if not os.path.isfile(path):
                return self.reply(404, "no such record")
            with open(path, "rb") as f:
                return self.reply(200, f.read(), "application/json")
        return self.reply(404, "not found")

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


main()
