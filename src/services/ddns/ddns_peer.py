"""Stand-in DNS provider for the DDNS tests: HTTPS on 127.0.0.1, a free port.

Usage: ddns_peer.py CERT KEY DIR. Prints the port on the first line. Each
request appends "<target> <Authorization or ->" to DIR/requests and its
User-Agent (or "-") to DIR/agents, and is answered 200 with the bytes of
DIR/answer.
"""
import http.server
import os
import ssl
import sys

cert, key, folder = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(os.path.join(folder, "requests"), "a") as f:
            f.write("%s %s\n" % (self.path, self.headers.get("Authorization", "-")))
        with open(os.path.join(folder, "agents"), "a") as f:
            f.write("%s\n" % self.headers.get("User-Agent", "-"))
        with open(os.path.join(folder, "answer"), "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
