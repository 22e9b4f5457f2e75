"""A small SNTP server for the time tests, on UDP port 123 of every address.

usage: sntp_responder.py OFFSET [FORGE...]
Answers with this host's clock moved by OFFSET seconds. With FORGE names the
n-th request gets the n-th forgery (cycling): originate, mode3, stratum0,
leap3, transmit0, port124 (the reply comes from port 124).
"""
import socket
import struct
import sys
import time

NTP_EPOCH = 2208988800


def ntp(t):
    s = int(t)
    return struct.pack("!II", s + NTP_EPOCH, int((t - s) * 2**32))


offset = float(sys.argv[1])
forges = sys.argv[2:]
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("0.0.0.0", 123))
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other.bind(("0.0.0.0", 124))
n = 0
while True:
    req, peer = sock.recvfrom(512)
    recv = time.time() + offset
    forge = forges[n % len(forges)] if forges else ""
    n += 1
    first, stratum, originate = (0 << 6) | (4 << 3) | 4, 2, req[40:48]
    if forge == "originate":
        originate = bytes([originate[0] ^ 1]) + originate[1:]
    if forge == "mode3":
        first = (first & ~7) | 3
    if forge == "stratum0":
        stratum = 0
    if forge == "leap3":
        first |= 3 << 6
    transmit = ntp(time.time() + offset) if forge != "transmit0" else bytes(8)
    reply = struct.pack("!BBbb", first, stratum, 4, -20) + bytes(8) + b"LOCL" + ntp(recv) + originate + ntp(recv) + transmit
    (other if forge == "port124" else sock).sendto(reply, peer)
    print("answered", forge or "ok", flush=True)
