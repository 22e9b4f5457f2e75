"""Plays a stream's first track over UDP for a while and checks the size of
every RTP datagram that arrives: none may exceed what an Ethernet link
carries without fragments. Prints the count and the largest size.
Usage: rtsp_udp_sizes.py PORT STREAM SECONDS"""
import re
import socket
import sys
import time

MAX_RTP = 1500 - 20 - 8  # an Ethernet frame less the IPv4 and UDP headers

port, stream, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
url = "rtsp://127.0.0.1:%d/%s" % (port, stream)

# An even port for RTP with the next one free for RTCP, as clients choose them.
while True:
    rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtp.bind(("127.0.0.1", 0))
    rtp_port = rtp.getsockname()[1]
    if rtp_port % 2 == 0:
        break
    rtp.close()
rtp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)

s = socket.create_connection(("127.0.0.1", port), 5)


def request(text):
    s.sendall(text.encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("connection closed: %r" % data)
        data += chunk
    return data.decode(errors="replace")


r = request("SETUP %s/track1 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=%d-%d\r\n\r\n"
            % (url, rtp_port, rtp_port + 1))
m = re.search(r"Session: (\w+)", r)
if not r.startswith("RTSP/1.0 200 OK") or not m:
    sys.exit("SETUP failed: " + r)
r = request("PLAY %s RTSP/1.0\r\nCSeq: 2\r\nSession: %s\r\n\r\n" % (url, m.group(1)))
if not r.startswith("RTSP/1.0 200 OK"):
    sys.exit("PLAY failed: " + r)

count, largest, over = 0, 0, 0
rtp.settimeout(0.2)
end = time.time() + seconds
while time.time() < end:
    try:
        n = len(rtp.recv(65536))
    except socket.timeout:
        continue
    count += 1
    largest = max(largest, n)
    over += n > MAX_RTP
request("TEARDOWN %s RTSP/1.0\r\nCSeq: 3\r\nSession: %s\r\n\r\n" % (url, m.group(1)))
print("%s: %d datagrams, largest %d bytes, %d over %d" % (stream, count, largest, over, MAX_RTP))
sys.exit(1 if over or count == 0 else 0)
