"""Stand-in Internet gateway for the UPnP tests: SSDP and HTTP on 127.0.0.1.

Usage: upnp_peer.py DIR. Prints "<udp port> <http port>" on the first line.
A search datagram is stored in DIR/search and answered with a LOCATION line
(capitals) naming /desc.xml. Each POST appends its target, Content-Type,
SOAPAction and body, one a line, to DIR/posts; the answer follows DIR/mode:
"ok" (200, self-closing prefixed response element), "500" (500 with the
element), "none" (200 without it) or "hang" (never answers).
"""
import http.server
import os
import socket
import sys
import threading
import time

folder = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(os.path.join(folder, "posts"), "a") as f:
            f.write("%s\n%s\n%s\n%s\n" % (self.path, self.headers.get("Content-Type"),
                                          self.headers.get("SOAPAction"), body.decode()))
        with open(os.path.join(folder, "mode")) as f:
            mode = f.read().strip()
        if mode == "hang":
            time.sleep(60)
            return
        element = b'<m:AddPortMappingResponse xmlns:m="urn:schemas-upnp-org:service:WANIPConnection:1"/>'
        reply = (b'<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">'
                 b'<s:Body>' + (element if mode != "none" else b"") + b"</s:Body></s:Envelope>")
        self.send_response(500 if mode == "500" else 200)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 0))
http_port = server.server_address[1]


def ssdp():
    while True:
        data, peer = udp.recvfrom(4096)
        with open(os.path.join(folder, "search"), "wb") as f:
            f.write(data)
        udp.sendto(("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: upnp:rootdevice\r\n"
                    "LOCATION:  http://127.0.0.1:%d/desc.xml \r\n\r\n" % http_port).encode(), peer)


threading.Thread(target=ssdp, daemon=True).start()
print(udp.getsockname()[1], http_port, flush=True)
server.serve_forever()
