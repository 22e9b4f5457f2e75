"""Clients that join a running stream of the daemon: each one's first RTP
packet must be the one its PLAY reply's RTP-Info names (sequence number and
timestamp), and must begin a key frame (an H.264 SPS, or H.265 VPS, SPS, PPS
and then an IRAP slice), over UDP and interleaved TCP alike. A keeper client
plays each stream over UDP all along, so every joiner finds it running,
mostly in the middle of a group of pictures.
Usage: daemon_rtsp_join.py PORT STREAM:CODEC... (e.g. main:h264 sub:h265)"""
import re
import socket
import struct
import subprocess
import sys
import time

PORT = int(sys.argv[1])
STREAMS = [a.split(":") for a in sys.argv[2:]]
JOINS = 4  # per stream and transport; a join lands anywhere in a group of pictures
TIMEOUT = 20
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


class Rtsp:
    def __init__(self, stream):
        self.url = "rtsp://127.0.0.1:%d/%s" % (PORT, stream)
        self.s = socket.create_connection(("127.0.0.1", PORT), timeout=TIMEOUT)
        self.buf = b""
        self.cseq = 0
        self.session = None

    def request(self, method, url, headers=""):
        self.cseq += 1
        if self.session:
            headers += "Session: %s\r\n" % self.session
        self.s.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" %
                        (method, url, self.cseq, headers)).encode())
        while True:
            # Interleaved data before a reply would be lost by real players.
            if self.buf[:1] == b"$":
                raise RuntimeError("%s: interleaved data before the %s reply" % (self.url, method))
            if b"\r\n\r\n" in self.buf:
                break
            self.fill()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        head = head.decode(errors="replace")
        m = re.search(r"Content-Length: (\d+)", head)
        need = int(m.group(1)) if m else 0
        while len(self.buf) < need:
            self.fill()
        self.buf = self.buf[need:]
        if not head.startswith("RTSP/1.0 200"):
            raise RuntimeError("%s %s: %s" % (method, self.url, head.splitlines()[0]))
        m = re.search(r"Session: ([^;\r\n]+)", head)
        if m:
            self.session = m.group(1)
        return head

    def fill(self):
        chunk = self.s.recv(65536)
        if not chunk:
            raise RuntimeError("%s: connection closed" % self.url)
        self.buf += chunk

    def interleaved(self):
        """The next RTP packet on channel 0."""
        while True:
            while len(self.buf) < 4:
                self.fill()
            if self.buf[:1] != b"$":
                raise RuntimeError("%s: not an interleaved frame: %r" % (self.url, self.buf[:16]))
            ch, n = self.buf[1], struct.unpack(">H", self.buf[2:4])[0]
            while len(self.buf) < 4 + n:
                self.fill()
            pkt, self.buf = self.buf[4:4 + n], self.buf[4 + n:]
            if ch == 0:
                return pkt

    def close(self):
        try:
            self.request("TEARDOWN", self.url)
        except (OSError, RuntimeError):
            pass
        self.s.close()


def udp_pair():
    for _ in range(100):
        a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        a.bind(("127.0.0.1", 0))
        port = a.getsockname()[1]
        if port % 2:
            a.close()
            continue
        b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            b.bind(("127.0.0.1", port + 1))
        except OSError:
            a.close()
            b.close()
            continue
        a.settimeout(TIMEOUT)
        return a, b
    raise RuntimeError("no free UDP port pair")


def play(stream, tcp):
    """A client playing the stream's video; (client, first-packet reader, RTP-Info)."""
    c = Rtsp(stream)
    c.request("DESCRIBE", c.url, "Accept: application/sdp\r\n")
    if tcp:
        c.request("SETUP", c.url + "/track1", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
        read = c.interleaved
    else:
        rtp, rtcp = udp_pair()
        c.udp = (rtp, rtcp)
        c.request("SETUP", c.url + "/track1", "Transport: RTP/AVP;unicast;client_port=%d-%d\r\n" %
                  (rtp.getsockname()[1], rtcp.getsockname()[1]))
        read = lambda: rtp.recv(65536)
    head = c.request("PLAY", c.url)
    m = re.search(r"RTP-Info: .*?/track1;seq=(\d+);rtptime=(\d+)", head, re.I)
    if not m:
        raise RuntimeError("PLAY %s without an RTP-Info entry for track1: %s" % (c.url, head))
    return c, read, (int(m.group(1)), int(m.group(2)))


def nal_types(read, codec, n):
    """The types of the first n NAL units, from the start of the packets read."""
    types, pkts = [], []
    while len(types) < n:
        p = read()
        pkts.append(p)
        payload = p[12:]
        if codec == "h265":
            t = (payload[0] >> 1) & 0x3F
            if t == 49:  # a fragment: the unit's type, at its first piece only
                if payload[2] & 0x80:
                    types.append(payload[2] & 0x3F)
            else:
                types.append(t)
        else:
            t = payload[0] & 0x1F
            if t == 28:
                if payload[1] & 0x80:
                    types.append(payload[1] & 0x1F)
            else:
                types.append(t)
    return types, pkts


def key_frame_start(codec, types):
    if codec == "h265":
        # VPS, SPS, PPS, then (after any SEI) an IRAP slice: BLA, IDR or CRA.
        rest = [t for t in types[3:] if t != 39]
        return types[:3] == [32, 33, 34] and bool(rest) and 16 <= rest[0] <= 21
    rest = [t for t in types[1:] if t not in (6, 8)]
    return types[0] == 7 and bool(rest) and rest[0] == 5


keepers = []
for stream, codec in STREAMS:
    k, read, _ = play(stream, tcp=False)
    read()  # the stream runs
    keepers.append(k)

for stream, codec in STREAMS:
    for tcp in (False, True):
        how = "%s (%s) over %s" % (stream, codec, "TCP" if tcp else "UDP")
        for i in range(JOINS):
            # Somewhere inside a group of pictures (a key frame every 2 s).
            time.sleep(0.3 + 0.37 * i)
            c, read, (seq, rtptime) = play(stream, tcp)
            types, pkts = nal_types(read, codec, 5)
            first = struct.unpack(">HI", pkts[0][2:8])
            check(first == (seq, rtptime),
                  "%s join %d: RTP-Info seq=%d rtptime=%d, first packet seq=%d rtptime=%d" %
                  (how, i, seq, rtptime, first[0], first[1]))
            check(key_frame_start(codec, types),
                  "%s join %d: first NAL unit types %s, not a key frame's" % (how, i, types))
            c.close()

# A real player joining the running H.265 stream decodes it from its first
# packet on: no slice before the parameter sets it refers to.
for stream, codec in STREAMS:
    if codec != "h265":
        continue
    for transport in ("udp", "tcp"):
        r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", transport,
                            "-select_streams", "v", "-show_entries", "stream=codec_name",
                            "-of", "csv=p=0", "rtsp://127.0.0.1:%d/%s" % (PORT, stream)],
                           capture_output=True, text=True, timeout=120)
        check(r.returncode == 0 and r.stdout.strip() == "hevc" and not r.stderr.strip(),
              "ffprobe joining %s over %s: rc=%d out=%r err=%r" %
              (stream, transport, r.returncode, r.stdout.strip(), r.stderr.strip()[:600]))

for k in keepers:
    k.close()
if failures:
    sys.exit(1)
print("ok: %d joins each judged" % (len(STREAMS) * 2 * JOINS))
