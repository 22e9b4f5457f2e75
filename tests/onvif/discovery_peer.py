"""WS-Discovery peer for the end-to-end tests.

listen OUT SECONDS: joins the group on the default interface, then creates OUT
(so its existence says the peer is listening) and writes one JSON line per
received datagram: {"from": ADDR, "xml": TEXT}.
probe OUT [TYPES]: sends one Probe to the group and writes the first answer's
text to OUT ("" when none comes within 3 s).
"""
import json
import socket
import struct
import sys
import time
import uuid

GROUP, PORT = "239.255.255.250", 3702


def listen(out, seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton("0.0.0.0")))
    end = time.time() + seconds
    with open(out, "w") as f:
        while time.time() < end:
            s.settimeout(max(0.1, end - time.time()))
            try:
                data, addr = s.recvfrom(65536)
            except socket.timeout:
                continue
            f.write(json.dumps({"from": addr[0], "xml": data.decode("utf-8", "replace")}) + "\n")
            f.flush()


def probe(out, types):
    msg = ('<?xml version="1.0" encoding="UTF-8"?>'
           '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
           'xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
           'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" '
           'xmlns:dn="http://www.onvif.org/ver10/network/wsdl" '
           'xmlns:dp0="http://www.onvif.org/ver10/display/wsdl"><s:Header>'
           '<a:MessageID>uuid:%s</a:MessageID>'
           '<a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>'
           '<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>'
           '</s:Header><s:Body><d:Probe><d:Types>%s</d:Types></d:Probe></s:Body></s:Envelope>'
           % (uuid.uuid4(), types))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("", 0))
    s.sendto(msg.encode(), (GROUP, PORT))
    s.settimeout(3)
    try:
        data, _ = s.recvfrom(65536)
    except socket.timeout:
        data = b""
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    if sys.argv[1] == "listen":
        listen(sys.argv[2], float(sys.argv[3]))
    else:
        probe(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "dn:NetworkVideoTransmitter")
