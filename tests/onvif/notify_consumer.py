#!/usr/bin/python3
"""A Notify consumer: answers every POST with 200 and appends the body, one
line per message, to the output file.

Usage: notify_consumer.py ADDRESS PORT OUT-FILE
"""
import http.server
import sys

address, port, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(out, "ab") as f:
            f.write(body.replace(b"\n", b" ") + b"\n")
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer((address, port), Handler).serve_forever()
