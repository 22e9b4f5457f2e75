"""WS-Discovery peer for the end-to-end tests.

listen OUT SECONDS: joins the group on the default interface, then creates OUT
(so its existence says the peer is listening) and writes one JSON line per
received datagram: {"from": ADDR, "xml": TEXT}.
probe OUT [TYPES [WAIT]]: sends one Probe to the group and writes the first
answer's text to OUT ("" when none comes within WAIT seconds, 3 by default).
matches OUT ADDR: sends a ProbeMatches, as a camera answers a probe, to ADDR's
discovery port and writes the first answer's text to OUT ("" when none comes
within 3 s).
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


def first_answer(s, out, wait):
    s.settimeout(wait)
    try:
        data, _ = s.recvfrom(65536)
    except socket.timeout:
        data = b""
    with open(out, "wb") as f:
        f.write(data)


def matches(out, addr):
    msg = ('<?xml version="1.0" encoding="UTF-8"?>'
           '<env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope" '
           'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" '
           'xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing">'
           '<env:Header xmlns="http://schemas.xmlsoap.org/ws/2004/08/addressing">'
           '<To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</To>'
           '<Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</Action>'
           '<MessageID>uuid:%s</MessageID><RelatesTo>uuid:%s</RelatesTo></env:Header>'
           '<env:Body><d:ProbeMatches><d:ProbeMatch><wsa:EndpointReference>'
           '<wsa:Address>urn:uuid:%s</wsa:Address></wsa:EndpointReference>'
           '<d:Types>dn:NetworkVideoTransmitter</d:Types>'
           '<d:XAddrs>http://192.0.2.1/onvif/device_service</d:XAddrs>'
           '<d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch></d:ProbeMatches>'
           '</env:Body></env:Envelope>' % (uuid.uuid4(), uuid.uuid4(), uuid.uuid4()))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("", 0))
    s.sendto(msg.encode(), (addr, PORT))
    first_answer(s, out, 3)


def probe(out, types, wait):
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
    first_answer(s, out, wait)


if __name__ == "__main__":
    if sys.argv[1] == "listen":
        listen(sys.argv[2], float(sys.argv[3]))
    elif sys.argv[1] == "matches":
        matches(sys.argv[2], sys.argv[3])
    else:
        probe(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "dn:NetworkVideoTransmitter",
              float(sys.argv[4]) if len(sys.argv) > 4 else 3)
