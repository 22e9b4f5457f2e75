"""An RTSP client that plays main's video interleaved in its connection with
a tiny receive buffer and then reads nothing, like a client whose process
was stopped. Prints "playing" once the PLAY is answered.
Usage: rtsp_stuck_player.py PORT"""
import re
import socket
import sys
import time

port = int(sys.argv[1])
url = "rtsp://127.0.0.1:%d/main" % port
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(("127.0.0.1", port))


def request(text):
    s.sendall(text.encode())
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(4096)
    return data.decode(errors="replace")


r = request("SETUP %s/track1 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n" % url)
session = re.search(r"Session: (\w+)", r).group(1)
r = request("PLAY %s RTSP/1.0\r\nCSeq: 2\r\nSession: %s\r\n\r\n" % (url, session))
if not r.startswith("RTSP/1.0 200 OK"):
    sys.exit("PLAY failed: " + r)
print("playing", flush=True)
time.sleep(3600)
