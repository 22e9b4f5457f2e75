"""Sends one RTSP request and prints the whole reply (curl speaks only OPTIONS).
Usage: rtsp_send.py HOST PORT METHOD URL [HEADER ...]"""
import re
import socket
import sys

host, port, method, url = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
headers = "".join(h + "\r\n" for h in sys.argv[5:])
s = socket.create_connection((host, port), 3)
s.settimeout(3)
s.sendall(("%s %s RTSP/1.0\r\nCSeq: 1\r\n%s\r\n" % (method, url, headers)).encode())
data = b""
while b"\r\n\r\n" not in data:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
head, _, body = data.partition(b"\r\n\r\n")
m = re.search(rb"Content-Length: (\d+)", head)
while m and len(body) < int(m.group(1)):
    chunk = s.recv(65536)
    if not chunk:
        break
    body += chunk
sys.stdout.write((head + b"\r\n\r\n" + body).decode(errors="replace"))
