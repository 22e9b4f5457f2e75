"""RTSP clients join and leave the daemon's main stream over and over, each
playing it interleaved until its first media packet arrives. Meanwhile the
daemon's threads are counted from /proc: they must never exceed the count
before the first client plus one per client and a few, and must return to
that count once every client has gone (nothing is started per packer or per
session and left behind).
Usage: daemon_rtsp_threads.py PID PORT [CLIENTS CYCLES]"""
import os
import re
import socket
import sys
import threading
import time

pid, port = int(sys.argv[1]), int(sys.argv[2])
clients = int(sys.argv[3]) if len(sys.argv) > 3 else 20
cycles = int(sys.argv[4]) if len(sys.argv) > 4 else 50
# Beyond the connection threads ("rtsp-conn"): the encoder's thread while anyone
# plays, and nothing per session or packer. Connection threads are bounded by
# the server's connection slots, plus those that have given their slot back and
# not yet ended: on a starved machine (two loaded cores, a sanitized build)
# several of one client's closed connections can be on their way out while its
# next is served. After the clients the count must return to the baseline.
SLACK = 4
SLOTS = 64  # the RTSP server's connections at once
LIMIT = 30  # seconds for the daemon to get ready, or its threads to settle
url = "rtsp://127.0.0.1:%d/main" % port


def threads():
    return len(os.listdir("/proc/%d/task" % pid))


def names():
    out = {}
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            n = open("/proc/%d/task/%s/comm" % (pid, t)).read().strip()
        except OSError:
            continue
        out[n] = out.get(n, 0) + 1
    return out


def read_reply(s, buf):
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed")
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    return head.decode(errors="replace"), rest


def play_once():
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(("SETUP %s/track1 RTSP/1.0\r\nCSeq: 1\r\n"
                   "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n" % url).encode())
        head, rest = read_reply(s, b"")
        m = re.search(r"Session: ([^;\r\n]+)", head)
        if not head.startswith("RTSP/1.0 200") or not m:
            raise RuntimeError("SETUP: " + head)
        session = m.group(1)
        s.sendall(("PLAY %s RTSP/1.0\r\nCSeq: 2\r\nSession: %s\r\n\r\n" % (url, session)).encode())
        head, rest = read_reply(s, rest)
        if not head.startswith("RTSP/1.0 200"):
            raise RuntimeError("PLAY: " + head)
        while b"$" not in rest:
            chunk = s.recv(65536)
            if not chunk:
                raise RuntimeError("no media before the connection closed")
            rest += chunk
        s.sendall(("TEARDOWN %s RTSP/1.0\r\nCSeq: 3\r\nSession: %s\r\n\r\n" % (url, session)).encode())
        # Leaves once the daemon has closed its side: its connection thread
        # is then ending, not still serving while this client's next one
        # starts.
        s.shutdown(socket.SHUT_WR)
        while s.recv(65536):
            pass


def settled():
    """The media pipeline runs, and nothing a client started is left."""
    n = names()
    busy = [k for k in n if k == "rtsp-conn" or k.startswith("mi-venc")]
    return "video-frames" in n and "rtp-queue" in n and not busy


def wait_until(cond):
    deadline = time.monotonic() + LIMIT
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


# One client first, so that whatever the daemon starts once for a first
# viewer belongs to the baseline.
if not wait_until(settled):
    sys.exit("FAIL: the daemon did not settle: %s" % sorted(names().items()))
play_once()
if not wait_until(settled):
    sys.exit("FAIL: a first client's threads did not end: %s" % sorted(names().items()))


def steady():
    """Settled, and the count unchanged for a second: a slow start (a sanitizer
    build) may still be adding its services' threads."""
    before = threads()
    time.sleep(1.0)
    return settled() and threads() == before


if not wait_until(steady):
    sys.exit("FAIL: the thread count did not settle: %s" % sorted(names().items()))
baseline = threads()
baseline_names = names()
most = baseline
done = threading.Event()
errors = []


peak = {}


def sampler():
    global most, peak
    while not done.is_set():
        n = threads()
        if n > most:
            most, peak = n, names()
        time.sleep(0.001)


def client():
    try:
        for _ in range(cycles):
            play_once()
    except Exception as e:  # reported once all clients have ended
        errors.append(repr(e))


watch = threading.Thread(target=sampler)
watch.start()
workers = [threading.Thread(target=client) for _ in range(clients)]
for w in workers:
    w.start()
for w in workers:
    w.join()
done.set()
watch.join()

wait_until(lambda: threads() <= baseline)
after = threads()
print("threads: baseline %d, most %d, after %d (%d clients, %d cycles each)"
      % (baseline, most, after, clients, cycles))
# By name, from the one listing taken at the most (threads may end between the count and it).
# A new thread bears its creator's name until it names itself: the accept thread's name beyond
# its own count is a connection thread just started (5 such were seen under the sanitizer).
conns = peak.get("rtsp-conn", 0) + max(
    0, peak.get("rtsp-accept", 0) - baseline_names.get("rtsp-accept", 0))
others = sum(peak.values()) - conns
too_many = others > baseline + SLACK or conns > SLOTS + clients
if too_many or after > baseline:
    print("at the most:", sorted(peak.items()), "\nafter:", sorted(names().items()))
if errors:
    sys.exit("FAIL: %d clients failed, first: %s" % (len(errors), errors[0]))
if others > baseline + SLACK:
    sys.exit("FAIL: %d threads besides the connections' at most, more than %d before plus %d"
             % (others, baseline, SLACK))
if conns > SLOTS + clients:
    sys.exit("FAIL: %d connection threads at once, more than %d slots plus %d clients"
             % (conns, SLOTS, clients))
if after > baseline:
    sys.exit("FAIL: %d threads left, %d before the clients" % (after, baseline))
