#!/usr/bin/env python3
"""Upstream for the scale-out demo: serves the files of one directory on one
address, and statuses on request, for a bounded time.

    upstream.py ADDRESS PORT DIR LIFETIME_SECONDS

  GET /file/NAME   200, the bytes of DIR/NAME (image/webp for *.webp,
                   application/octet-stream otherwise)
  GET /status/N    status N with a short body
"""
import http.server
import os
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    # Keep-alive, so that lumaro's pool of upstream connections is used as in
    # production and the upstream is not the bottleneck.
    protocol_version = "HTTP/1.1"
    files = {}

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path.startswith("/file/") and path[6:] in self.files:
            name = path[6:]
            kind = "image/webp" if name.endswith(".webp") else "application/octet-stream"
            self.answer(200, kind, self.files[name])
        elif path.startswith("/status/") and path[8:].isdigit():
            self.answer(int(path[8:]), "text/plain", b"status\n")
        else:
            self.answer(404, "text/plain", b"no such path\n")

    def answer(self, status, kind, body):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    address, port, directory, lifetime = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
    for name in os.listdir(directory):
        with open(os.path.join(directory, name), "rb") as f:
            Handler.files[name] = f.read()
    server = http.server.ThreadingHTTPServer((address, port), Handler)
    server.daemon_threads = True
    # A forgotten run still ends.
    threading.Timer(lifetime, server.shutdown).start()
    print("listening", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
