"""Holds every connection slot of an RTSP server the cheap ways, silent or
with a blank line every 5 s, while a logged-in client plays over UDP; then a
logged-in DESCRIBE from the same host. Prints what it measured and fails
when the DESCRIBE is kept out, a slot holder is not closed, or the player
loses a packet.
Usage: rtsp_slots_check.py HOST PORT USER PASSWORD [SERVER_LOG]
With the server's log, a holder it closed "to make room" for the DESCRIBE's connection counts as
room made however late a loaded server took that connection."""
import hashlib
import os
import re
import select
import socket
import sys
import threading
import time

host, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
server_log = sys.argv[5] if len(sys.argv) > 5 else None


def room_made_for(port):
    """True when the server's log says it closed a connection to make room for the client
    connection from local port port."""
    if not server_log or port is None:
        return False
    with open(server_log, errors="replace") as f:
        return any(re.search(r"to make room for [0-9.]+:%d\b" % port, line) for line in f)
SLOTS = 64
# The server closes a connection that sent no request within 10 s, which frees a slot without
# any room made. A DESCRIBE answered sooner than that got in by the room the server made; one a
# loaded machine answers later counts only when a holder was closed sooner than that after its
# connect, which only making room does.
FIRST_REQUEST_LIMIT = 10.0
DESCRIBE_LIMIT = 9.0
DESCRIBE_WAIT = 60.0
CLOSE_LIMIT = 20.0


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Client:
    def __init__(self, timeout=5):
        self.s = socket.create_connection((host, port), timeout)
        self.s.settimeout(timeout)
        self.cseq = 0
        self.buf = b""
        self.nonce = None
        self.nc = 0

    def reply(self):
        while b"\r\n\r\n" not in self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError("closed by the server")
            self.buf += chunk
        head, _, rest = self.buf.partition(b"\r\n\r\n")
        m = re.search(rb"Content-Length: (\d+)", head)
        n = int(m.group(1)) if m else 0
        while len(rest) < n:
            rest += self.s.recv(65536)
        self.buf = rest[n:]
        return head.decode(), rest[:n].decode()

    def authorization(self, method, url):
        self.nc += 1
        nc, cnonce = "%08x" % self.nc, os.urandom(8).hex()
        ha1 = md5("%s:%s:%s" % (user, self.realm, password))
        ha2 = md5("%s:%s" % (method, url))
        resp = md5(":".join([ha1, self.nonce, nc, cnonce, "auth", ha2]))
        return ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", '
                'response="%s", algorithm=MD5, qop=auth, nc=%s, cnonce="%s"\r\n'
                % (user, self.realm, self.nonce, url, resp, nc, cnonce))

    def request(self, method, url, headers=""):
        for _ in range(2):
            self.cseq += 1
            auth = self.authorization(method, url) if self.nonce else ""
            self.s.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s%s\r\n"
                            % (method, url, self.cseq, auth, headers)).encode())
            head, body = self.reply()
            if " 401 " not in head.split("\r\n")[0]:
                return head, body
            self.realm = re.search(r'realm="([^"]*)"', head).group(1)
            self.nonce = re.search(r'nonce="([^"]*)"', head).group(1)
            self.nc = 0
        return head, body


def status(head):
    return head.split("\r\n")[0]


base = "rtsp://%s:%d/main" % (host, port)

# The player: main's video over UDP, its sequence numbers recorded.
rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rtp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
rtp.bind(("", 0))
rtp_port = rtp.getsockname()[1]
player = Client()
head, _ = player.request("DESCRIBE", base)
assert status(head) == "RTSP/1.0 200 OK", head
head, _ = player.request("SETUP", base + "/track1",
                         "Transport: RTP/AVP;unicast;client_port=%d-%d\r\n" % (rtp_port, rtp_port + 1))
assert status(head) == "RTSP/1.0 200 OK", head
session = re.search(r"Session: ([0-9A-F]+)", head).group(1)
head, _ = player.request("PLAY", base, "Session: %s\r\n" % session)
assert status(head) == "RTSP/1.0 200 OK", head
seqs = []
stop = threading.Event()


def receive():
    rtp.settimeout(0.2)
    while not stop.is_set():
        try:
            data = rtp.recv(65536)
        except socket.timeout:
            continue
        if len(data) >= 12:
            seqs.append(data[2] << 8 | data[3])


receiver = threading.Thread(target=receive)
receiver.start()

failures = []


def phase(name, blank):
    holders = []
    for _ in range(SLOTS):
        s = socket.create_connection((host, port), 5)
        holders.append([s, time.monotonic(), None])
    time.sleep(0.5)

    # The DESCRIBE on a thread of its own, while the holders' closes are timed here.
    described = {}

    def describe():
        start = time.monotonic()
        try:
            c = Client(DESCRIBE_WAIT)
            described["port"] = c.s.getsockname()[1]
            described["head"], described["body"] = c.request("DESCRIBE", base)
        except (OSError, EOFError) as e:
            described["error"] = e
        described["took"] = time.monotonic() - start

    asker = threading.Thread(target=describe)
    asker.start()
    next_blank = time.monotonic()
    deadline = time.monotonic() + CLOSE_LIMIT
    while (asker.is_alive() or time.monotonic() < deadline) and any(h[2] is None for h in holders):
        now = time.monotonic()
        if not asker.is_alive():
            deadline = min(deadline, now + CLOSE_LIMIT)
        if blank and now >= next_blank:
            for h in holders:
                if h[2] is None:
                    try:
                        h[0].send(b"\n")
                    except OSError:
                        pass
            next_blank = now + 5
        open_ = [h[0] for h in holders if h[2] is None]
        ready, _, _ = select.select(open_, [], [], 0.1)
        for s in ready:
            h = next(h for h in holders if h[0] is s)
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                h[2] = time.monotonic() - h[1]
    asker.join()
    closed = [h[2] for h in holders if h[2] is not None]
    for h in holders:
        h[0].close()

    if "error" in described:
        failures.append("%s: DESCRIBE failed: %s" % (name, described["error"]))
    else:
        head, body, took = described["head"], described["body"], described["took"]
        room = room_made_for(described.get("port"))
        print("%s: logged-in DESCRIBE: %s after %.3f s%s" % (
            name, status(head), took, ", a holder closed to make room for it" if room else ""))
        # A thread-sanitized server on a busy machine once took 10 s to accept the holders and
        # the DESCRIBE's connection after them, and made room only then.
        evicted = any(c < FIRST_REQUEST_LIMIT for c in closed) or room
        if status(head) != "RTSP/1.0 200 OK" or "m=video" not in body:
            failures.append("%s: DESCRIBE kept out" % name)
        elif took > DESCRIBE_LIMIT and not evicted:
            failures.append("%s: DESCRIBE let in only after %.1f s, with no holder closed "
                            "to make room" % (name, took))
    print("%s: %d of %d holders closed, the first after %.1f s, the last after %.1f s"
          % (name, len(closed), SLOTS, min(closed) if closed else -1,
             max(closed) if closed else -1))
    if len(closed) != SLOTS:
        failures.append("%s: %d holders still open" % (name, SLOTS - len(closed)))


phase("silent", blank=False)
phase("blank lines every 5 s", blank=True)

stop.set()
receiver.join()
player.request("TEARDOWN", base, "Session: %s\r\n" % session)
gaps = sum(1 for a, b in zip(seqs, seqs[1:]) if (a + 1) & 0xFFFF != b)
print("player: %d packets, %d gaps" % (len(seqs), gaps))
if len(seqs) < 100 or gaps:
    failures.append("the player lost packets")
for f in failures:
    print("FAIL: " + f)
sys.exit(1 if failures else 0)
