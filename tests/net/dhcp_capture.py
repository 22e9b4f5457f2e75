"""Reads a tcpdump capture (pcap, Ethernet) and prints its DHCP frames, one
JSON object a line: time, MACs, addresses, ports, op, xid, message type,
options [[code, data-hex], ...] and whether the IPv4 and UDP checksums hold.

usage: dhcp_capture.py CAPTURE
"""
import json
import struct
import sys


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s


def frames(path):
    data = open(path, "rb").read()
    magic = struct.unpack("<I", data[:4])[0]
    end = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    nano = magic in (0xA1B23C4D, 0x4D3CB2A1)
    pos = 24
    while pos + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack(end + "IIII", data[pos:pos + 16])
        pos += 16
        yield sec + frac / (1e9 if nano else 1e6), data[pos:pos + incl]
        pos += incl


def mac(b):
    return ":".join("%02x" % x for x in b)


def ip(b):
    return ".".join(str(x) for x in b)


def decode(t, f):
    if len(f) < 42 or f[12:14] != b"\x08\x00":
        return None
    iph = f[14:]
    ihl = (iph[0] & 15) * 4
    if iph[9] != 17:
        return None
    udp = iph[ihl:]
    sport, dport, ulen, usum = struct.unpack("!HHHH", udp[:8])
    if {sport, dport} & {67, 68} == set():
        return None
    pseudo = iph[12:20] + struct.pack("!BBH", 0, 17, ulen)
    dhcp = udp[8:ulen]
    opts, mtype, i = [], None, 240
    while i < len(dhcp):
        code = dhcp[i]
        if code == 0:
            i += 1
            continue
        if code == 255:
            opts.append([255, ""])
            break
        n = dhcp[i + 1]
        val = dhcp[i + 2:i + 2 + n]
        opts.append([code, val.hex()])
        if code == 53:
            mtype = val[0]
        i += 2 + n
    return {
        "t": t, "src_mac": mac(f[6:12]), "dst_mac": mac(f[0:6]),
        "src": ip(iph[12:16]), "dst": ip(iph[16:20]), "sport": sport, "dport": dport,
        "op": dhcp[0], "xid": "%08x" % struct.unpack("!I", dhcp[4:8])[0],
        "ciaddr": ip(dhcp[12:16]), "type": mtype, "options": opts,
        "ip_ok": csum(bytes(iph[:ihl])) == 0xFFFF,
        "udp_ok": usum == 0 or csum(bytes(pseudo + udp[:ulen])) == 0xFFFF,
    }


for t, f in frames(sys.argv[1]):
    d = decode(t, f)
    if d:
        print(json.dumps(d))
