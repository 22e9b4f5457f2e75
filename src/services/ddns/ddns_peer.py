"""Stand-in DNS provider for the DDNS tests: HTTPS on 127.0.0.1, a free port.

Usage: ddns_peer.py CERT KEY DIR. Prints the port on the first line. Each
request appends "<target> <Authorization or ->" to DIR/requests and its
User-Agent (or "-") to DIR/agents, and is answered 200 with the bytes of
DIR/answer. A number of seconds in DIR/handshake_delay holds each TLS
handshake back by that long after the connection is taken.
"""
import http.server
import os
import ssl
import sys
import time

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


class Server(http.server.ThreadingHTTPServer):
    # The handshake runs in the connection's own thread, after the delay if one is asked for.
    def finish_request(self, request, client_address):
        try:
            with open(os.path.join(folder, "handshake_delay")) as f:
                time.sleep(float(f.read()))
        except FileNotFoundError:
            pass
        request = ctx.wrap_socket(request, server_side=True)
        self.RequestHandlerClass(request, client_address, self)

    def handle_error(self, request, client_address):
        pass  # a client that refuses the certificate ends the handshake


ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
