"""A short, seeded network soak against the whole daemon, run from the LAN side of the test bed.

usage: net_soak.py PHASE CAMERA SEED SECONDS ARGS...
  PHASE "churn":  CAMERA SEED SECONDS LOOSE OTHER VIEWER NONCE CERT PASSWORD
      eviction beside pipelined file requests (from LOOSE), TLS requests with 1 MiB bodies that
      are answered early and plain requests (from OTHER), live-view opens and closes (from
      VIEWER), WS-Discovery responses and SSH handshakes (from LOOSE); every plain and every
      TLS request must be answered.
  PHASE "netchange":  CAMERA SEED SECONDS LOOSE PASSWORD COUNT
      COUNT network changes (the DNS server toggled through the form API) while pages load.
Prints one line of counts, then "done"; a problem is printed as "FAIL: ..." with exit code 1.
"""
import asyncio
import http.client
import random
import socket
import ssl
import sys
import threading
import time
import urllib.request

import websockets

# The deadline of any one network step. The crowd connects at its own pace, whatever the
# daemon's: a sanitized daemon at three tests a core took its connections so slowly that an
# ordinary request waited in the accept queue behind them for over 20 s.
STEP = 60


def connect(camera, port, source, timeout=STEP):
    return socket.create_connection((camera, port), timeout=timeout, source_address=(source, 0))


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.n = {}

    def add(self, name, k=1):
        with self.lock:
            self.n[name] = self.n.get(name, 0) + k

    def get(self, name):
        with self.lock:
            return self.n.get(name, 0)

    def line(self):
        with self.lock:
            return " ".join(f"{k}={v}" for k, v in sorted(self.n.items()))


def pipeliner(camera, source, until, counts, rnd):
    """Keep-alive connections that each ask for the index page many times in one go."""
    while time.monotonic() < until:
        want = rnd.randint(50, 400)
        answers = 0
        try:
            s = connect(camera, 80, source)
            s.sendall(b"GET / HTTP/1.1\r\nHost: cam\r\n\r\n" * want)
            got = b""
            while answers < want and time.monotonic() < until + STEP:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                got += chunk
                answers += got.count(b"HTTP/1.1 200")
                got = got[-16:]
            s.close()
        except OSError:
            counts.add("pipeline_cut")
        # What came before a cut was answered all the same.
        counts.add("pipelined_answers", answers)


def crowd(camera, source, until, counts):
    """48 more connections from the same address, replaced every 0.3 s: the per-address bound
    pushes out the oldest loose ones."""
    held = []
    while time.monotonic() < until:
        fresh = []
        for _ in range(48):
            try:
                fresh.append(connect(camera, 80, source, timeout=2))
            except OSError:
                counts.add("crowd_refused")
        for s in held:
            s.close()
        held = fresh
        counts.add("crowd", len(fresh))
        time.sleep(0.3)
    for s in held:
        s.close()


def early_answer(camera, source, cert, until, counts, failures):
    """POST over 1 MiB to the form API without a login over TLS: the 401 is decided from the
    head, while the client still sends its body, and must arrive all the same."""
    ctx = ssl.create_default_context(cafile=cert)
    ctx.check_hostname = False
    # Past the form API's 1 MiB cap: the answer is decided from the head alone.
    body = b"b" * ((1 << 20) + (64 << 10))
    while time.monotonic() < until:
        try:
            raw = connect(camera, 443, source)
            s = ctx.wrap_socket(raw)
            s.sendall(b"POST /api HTTP/1.1\r\nHost: cam\r\nContent-Type: multipart/form-data; "
                      b"boundary=B\r\nContent-Length: %d\r\n\r\n" % len(body))
            try:
                s.sendall(body)
            except OSError:
                pass  # the server may stop reading once it answered; the answer still counts
            head = b""
            while b"\r\n" not in head:
                chunk = s.recv(4096)
                if not chunk:
                    break
                head += chunk
            status = head.split(b"\r\n", 1)[0]
            s.close()
        except OSError as e:
            status = repr(e).encode()
        if status.startswith(b"HTTP/1.1 401"):
            counts.add("tls_answered")
        else:
            counts.add("tls_lost")
            failures.append(f"TLS early answer: {status[:80]!r}")


def plain(camera, source, until, counts, failures):
    """An ordinary client from another address: every request is answered."""
    while time.monotonic() < until:
        try:
            c = http.client.HTTPConnection(camera, 80, timeout=STEP, source_address=(source, 0))
            c.request("GET", "/")
            status = c.getresponse().status
            c.close()
        except OSError as e:
            status = repr(e)
        if status == 200:
            counts.add("plain_answered")
        else:
            counts.add("plain_lost")
            failures.append(f"plain request: {status}")
        time.sleep(0.05)


async def viewer(camera, source, nonce, until, counts, rnd):
    path = rnd.choice(["/main", "/sub", "/mob"])
    while time.monotonic() < until:
        try:
            async with websockets.connect(f"ws://{camera}{path}", max_size=None,
                                          local_addr=(source, 0), open_timeout=STEP) as ws:
                await ws.send(nonce)
                # Some leave at once, some after the first media.
                if rnd.random() < 0.5:
                    await asyncio.wait_for(ws.recv(), STEP)
            counts.add("views")
        except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException):
            counts.add("views_cut")


def viewers(camera, source, nonce, until, counts, seed):
    async def run():
        await asyncio.gather(*(viewer(camera, source, nonce, until, counts,
                                      random.Random(seed * 100 + i)) for i in range(10)))
    asyncio.run(run())


def discovery(camera, source, until, counts, rnd):
    """ProbeMatches sent to the camera, as another camera answering a probe would."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    while time.monotonic() < until:
        msg = (
            '<?xml version="1.0" encoding="UTF-8"?><s:Envelope '
            'xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
            'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"><s:Header>'
            '<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</a:Action>'
            f'<a:MessageID>uuid:{rnd.getrandbits(64):016x}</a:MessageID>'
            '<a:RelatesTo>uuid:1</a:RelatesTo></s:Header><s:Body><d:ProbeMatches><d:ProbeMatch>'
            '<d:Types>dn:NetworkVideoTransmitter</d:Types><d:XAddrs>http://10.0.0.9/</d:XAddrs>'
            '</d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>')
        s.sendto(msg.encode(), (camera, 3702))
        counts.add("probe_matches")
        time.sleep(rnd.uniform(0.05, 0.3))
    s.close()


def ssh_burst(camera, source, until, counts, rnd):
    """Bursts of SSH connections from one address: some say hello and leave, some stay silent."""
    while time.monotonic() < until:
        held = []
        for _ in range(rnd.randint(5, 20)):
            try:
                s = connect(camera, 22, source, timeout=5)
                if rnd.random() < 0.5:
                    s.sendall(b"SSH-2.0-soak\r\n")
                held.append(s)
                counts.add("ssh")
            except OSError:
                counts.add("ssh_refused")
        time.sleep(rnd.uniform(0.2, 1.0))
        for s in held:
            s.close()


def set_network(camera, password, dns):
    """One "set" of the network section through the form API: a network change."""
    section = ('{"network": {"mode": "static", "ip_addr": "%s", "netmask": "255.255.255.0", '
               '"gateway": "10.77.0.1", "dns1": "%s", "dns2": "", "QoS": false}}' % (camera, dns))
    body = ("--B\r\nContent-Disposition: form-data; name=\"req\"\r\n\r\nset\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"config\"\r\n\r\n" + section +
            "\r\n--B--\r\n").encode()
    url = f"http://{camera}/api"
    mgr = urllib.request.HTTPPasswordMgrWithDefaultRealm()
    mgr.add_password(None, url, "admin", password)
    opener = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(mgr))
    req = urllib.request.Request(url, data=body,
                                 headers={"Content-Type": "multipart/form-data; boundary=B"})
    with opener.open(req, timeout=STEP) as r:
        return r.status


def start(threads, fn, *args):
    t = threading.Thread(target=fn, args=args, daemon=True)
    t.start()
    threads.append(t)


def main():
    phase, camera, seed, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    rnd = random.Random(seed)
    until = time.monotonic() + seconds
    counts = Counts()
    failures = []
    threads = []
    if phase == "churn":
        loose, other, view_from, nonce, cert, _password = sys.argv[5:11]
        for i in range(8):
            start(threads, pipeliner, camera, loose, until, counts, random.Random(rnd.random()))
        start(threads, crowd, camera, loose, until, counts)
        start(threads, early_answer, camera, other, cert, until, counts, failures)
        start(threads, plain, camera, other, until, counts, failures)
        start(threads, viewers, camera, view_from, nonce, until, counts, seed)
        start(threads, discovery, camera, loose, until, counts, random.Random(rnd.random()))
        start(threads, ssh_burst, camera, loose, until, counts, random.Random(rnd.random()))
    elif phase == "netchange":
        loose, password, count = sys.argv[5], sys.argv[6], int(sys.argv[7])
        for i in range(4):
            start(threads, pipeliner, camera, loose, until, counts, random.Random(rnd.random()))
        gap = seconds / (count + 1)
        for i in range(count):
            time.sleep(gap)
            # The listeners reopen after each change: the next one waits until they answer.
            for _ in range(STEP * 10):
                try:
                    set_network(camera, password, f"10.77.0.{100 + i % 2}")
                    counts.add("netchanges")
                    break
                except OSError:
                    time.sleep(0.1)
            else:
                failures.append(f"network change {i} was never accepted")
    else:
        sys.exit(f"unknown phase {phase}")
    for t in threads:
        t.join(seconds + 4 * STEP)
        if t.is_alive():
            failures.append(f"{t.name} did not end")
    print(counts.line())
    if phase == "churn":
        for name in ("tls_answered", "plain_answered", "views", "pipelined_answers"):
            if counts.get(name) == 0:
                failures.append(f"no {name}")
    if failures:
        print("FAIL: " + "; ".join(failures[:10]))
        sys.exit(1)
    print("done")


if __name__ == "__main__":
    main()
