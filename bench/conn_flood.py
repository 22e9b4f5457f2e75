#!/usr/bin/python3
"""A connection flood from one host against a running camera, beside the clients it must not
lock out.

usage: bench/conn_flood.py --host ADDR --password PW [--pid PID | --netns NS]
                           [--connections 2000] [--seconds 60] [--renew 4]
                           [--onvif-port P] [--ssh-port 22] [--board DIR] [--flood-address A]
                           [--json FILE]

Flood, all from this host, for --seconds: N idle TCP connections to the web port and N WebSocket
upgrades to "/ws" that never send a session (offering permessage-deflate as browsers do), each
connection renewed every --renew seconds (closed with a reset, so the host's ports are not held
in TIME_WAIT). With --onvif-port, N idle connections to ONVIF's own port as well; with --ssh-port,
--ssh-connections silent ones to SSH. With --flood-address the flood comes from that address of
this host and the clients from another.

Meanwhile, once a second, a logged-in client takes a Digest snapshot (curl, "/snap/main"), a form
API answer (curl, "/api" req=vencGetResList) and a live-view picture (a fresh WebSocket on
"/main" with its login's nonce, up to its first fragment); each must answer within --deadline.
A steady live viewer counts its fragments per second and the gaps in their mfhd sequence numbers;
ffmpeg plays "/main" over RTSP/TCP. With --onvif-port: GetSystemDateAndTime and a WS-Security
GetProfiles each second, and the npm onvif client's connect every 10 s (needs tests/onvif's
node_modules). With --ssh-port: OpenSSH (sshpass + ssh) logs in every 5 s and must be in within
--ssh-grace. With --board (the run's sandbox board): headless Chromium plays the live view from
the camera's own web root through the flood.

The daemon's threads, descriptors and resident memory are sampled each second: a baseline
before the flood, the peak during it and the level --settle seconds after it. Prints a report
and, with --json, the figures; exits 1 when a client missed an answer or lost data.
"""
import argparse
import asyncio
import base64
import datetime
import hashlib
import json
import os
import pathlib
import random
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

import websockets

REPO = pathlib.Path(__file__).resolve().parent.parent
PYTHON = "/usr/bin/python3"
DIGEST_LOGIN = REPO / "src" / "services" / "httpd" / "testdata" / "digest_login.py"
ONVIF_MEDIA = REPO / "tests" / "onvif" / "onvif_media.js"
BENCH_PAGE = REPO / "bench" / "live_view_bench.html"
WS_KEY = base64.b64encode(b"conn-flood-bench").decode()
# A header must come within this long, else the connection counts as refused.
CONNECT_TIMEOUT = 10.0
# Seconds the clients run before the flood; the last sample is the baseline. The live view's
# encoders take several seconds to reach their working memory.
BASELINE_SECONDS = 15
ONVIF_CLIENT_EVERY = 10.0
SSH_EVERY = 5.0
CHROMIUM_FRAMES = re.compile(r"LIVE-FRAMES (\d+)")
SOAP_ENV = ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope '
            'xmlns:s="http://www.w3.org/2003/05/soap-envelope">%s<s:Body>%s</s:Body></s:Envelope>')
WSSE = ("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd")
WSU = ("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd")
PW_DIGEST = ("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
             "#PasswordDigest")


def log(text):
    print(text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- the daemon's footprint


def daemon_pid(args):
    if args.pid:
        return args.pid
    pids = subprocess.run(["ip", "netns", "pids", args.netns], capture_output=True,
                          text=True).stdout.split()
    for p in pids:
        try:
            if pathlib.Path(f"/proc/{p}/comm").read_text().strip() == "hovar":
                return int(p)
        except OSError:
            pass
    sys.exit(f"conn_flood: no hovar in namespace {args.netns}")


def footprint(pid):
    """(threads, descriptors, resident KiB) of pid."""
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    threads = int(re.search(r"^Threads:\s+(\d+)", status, re.M).group(1))
    rss = int(re.search(r"^VmRSS:\s+(\d+)", status, re.M).group(1))
    return threads, len(os.listdir(f"/proc/{pid}/fd")), rss


class Sampler:
    def __init__(self, pid):
        self.pid = pid
        self.samples = []  # (phase, threads, fds, rss_kib)
        self.phase = "baseline"

    async def run(self, stop):
        while not stop.is_set():
            try:
                self.samples.append((self.phase, *footprint(self.pid)))
            except (OSError, AttributeError):
                return
            await asyncio.sleep(1)

    def summary(self):
        out = {}
        for phase in ("baseline", "flood", "after"):
            rows = [s[1:] for s in self.samples if s[0] == phase]
            if not rows:
                continue
            pick = (lambda col: max(col)) if phase == "flood" else (lambda col: col[-1])
            out[phase] = {"threads": pick([r[0] for r in rows]), "fds": pick([r[1] for r in rows]),
                          "rss_mib": round(pick([r[2] for r in rows]) / 1024, 1)}
        return out


# ---------------------------------------------------------------- the flood


class Flood:
    """Holds connections that never log in, each renewed every `renew` seconds."""

    def __init__(self, renew, source=None):
        self.renew = renew
        self.local = (source, 0) if source else None
        self.stats = {}

    def count(self, kind, what):
        self.stats.setdefault(kind, {}).setdefault(what, 0)
        self.stats[kind][what] += 1

    async def hold(self, kind, host, port, hello, stop):
        # Staggered, so that renewals spread evenly over the period.
        await asyncio.sleep(random.uniform(0, self.renew))
        while not stop.is_set():
            until = time.monotonic() + self.renew
            writer = None
            try:
                reader, writer = await asyncio.wait_for(
                    asyncio.open_connection(host, port, local_addr=self.local), CONNECT_TIMEOUT)
                self.count(kind, "opened")
                if hello:
                    writer.write(hello)
                    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), CONNECT_TIMEOUT)
                    self.count(kind, "upgraded" if head.startswith(b"HTTP/1.1 101") else "refused")
                left = until - time.monotonic()
                if left > 0:
                    try:
                        if await asyncio.wait_for(reader.read(4096), left) == b"":
                            self.count(kind, "closed by the server")
                    except asyncio.TimeoutError:
                        pass
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
                self.count(kind, "failed")
            finally:
                if writer is not None:
                    sock = writer.get_extra_info("socket")
                    try:
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    except (AttributeError, OSError):
                        pass  # already closed by the server
                    writer.close()
            left = until - time.monotonic()
            if left > 0:
                await asyncio.sleep(left)


def share(total, workers, i):
    return total // workers + (1 if i < total % workers else 0)


async def flood_worker(args):
    """One flooding process: its share of every kind of connection, for --seconds."""
    i, workers = args.flood_worker
    flood = Flood(args.renew, args.flood_address)
    stop = asyncio.Event()
    holds = []
    for _ in range(share(args.connections, workers, i)):
        holds.append(flood.hold("web idle", args.host, args.web_port, None, stop))
        holds.append(flood.hold("web socket", args.host, args.web_port, ws_upgrade(args.host), stop))
        if args.onvif_port:
            holds.append(flood.hold("onvif idle", args.host, args.onvif_port, None, stop))
    if args.ssh_port:
        for _ in range(share(args.ssh_connections, workers, i)):
            holds.append(flood.hold("ssh idle", args.host, args.ssh_port, None, stop))
    held = asyncio.ensure_future(asyncio.gather(*holds))
    await asyncio.sleep(args.seconds)
    stop.set()
    await held
    print(json.dumps(flood.stats))


async def run_flood_worker(args, i, flood):
    """Runs one flooding process (this script again, so that the measuring clients here never
    wait behind the flood's own work) and adds up what it counted."""
    cmd = [PYTHON, str(pathlib.Path(__file__).resolve()), *sys.argv[1:],
           "--flood-worker", str(i), str(args.flood_processes)]
    rc, out, err = await run(cmd, args.seconds + args.renew + 60)
    try:
        stats = json.loads(out.strip().splitlines()[-1])
    except (IndexError, ValueError):
        log(f"conn_flood: flood worker {i} failed ({rc}): {err[-300:]}")
        return
    for kind, counts in stats.items():
        for what, n in counts.items():
            flood.stats.setdefault(kind, {}).setdefault(what, 0)
            flood.stats[kind][what] += n


def ws_upgrade(host):
    return ("GET /ws HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n"
            % (host, WS_KEY)).encode()


# ---------------------------------------------------------------- the clients


class Probe:
    """Latencies and failures of one kind of request."""

    def __init__(self, name, deadline):
        self.name = name
        self.deadline = deadline
        self.times = []
        self.failures = []

    def add(self, ok, seconds, why=""):
        if ok:
            self.times.append(seconds)
            if seconds > self.deadline:
                self.failures.append(f"{seconds:.2f} s")
        else:
            self.failures.append(why[:160])

    def summary(self):
        t = sorted(self.times)
        return {"answers": len(t), "failures": len(self.failures), "why": self.failures[:5],
                "median_ms": round(t[len(t) // 2] * 1000) if t else None,
                "max_ms": round(t[-1] * 1000) if t else None}


async def run(cmd, timeout):
    proc = await asyncio.create_subprocess_exec(*cmd, stdout=asyncio.subprocess.PIPE,
                                                stderr=asyncio.subprocess.PIPE)
    try:
        out, err = await asyncio.wait_for(proc.communicate(), timeout)
    except asyncio.TimeoutError:
        proc.kill()
        await proc.wait()
        return -1, "", "timed out"
    return proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")


async def curl_probe(probe, args, url, extra):
    rc, out, err = await run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
                              "--max-time", "10", "--digest", "-u", f"admin:{args.password}",
                              *extra, url], 15)
    parts = out.split()
    ok = rc == 0 and len(parts) == 2 and parts[0] == "200"
    probe.add(ok, float(parts[1]) if ok else 0, f"curl {rc} {out} {err.strip()}")


def moof_seq(m):
    """The mfhd sequence number of a media fragment, or None for another message."""
    i = m.find(b"moof")
    if i < 4 or len(m) < i + 20:
        return None
    return struct.unpack(">I", m[i + 16:i + 20])[0]


async def picture_probe(probe, url, nonce):
    start = time.monotonic()
    try:
        async with websockets.connect(url, max_size=None, open_timeout=10) as ws:
            await ws.send(nonce)
            while True:
                m = await asyncio.wait_for(ws.recv(), 10)
                if isinstance(m, bytes) and moof_seq(m) is not None:
                    break
        probe.add(True, time.monotonic() - start)
    except Exception as e:  # noqa: BLE001  (any failure is the answer)
        probe.add(False, 0, f"{type(e).__name__}: {e}")


def wsse_header(password):
    nonce = os.urandom(16)
    created = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + password.encode()).digest())
    return (f'<s:Header><wsse:Security xmlns:wsse="{WSSE}" xmlns:wsu="{WSU}"><wsse:UsernameToken>'
            f'<wsse:Username>admin</wsse:Username><wsse:Password Type="{PW_DIGEST}">'
            f'{digest.decode()}</wsse:Password><wsse:Nonce>{base64.b64encode(nonce).decode()}'
            f'</wsse:Nonce><wsu:Created>{created}</wsu:Created></wsse:UsernameToken>'
            f'</wsse:Security></s:Header>')


async def soap_probe(probe, url, body, want, header=""):
    envelope = SOAP_ENV % (header, body)
    rc, out, err = await run(["curl", "-s", "-w", "\n%{http_code} %{time_total}", "--max-time", "10",
                              "-H", "Content-Type: application/soap+xml; charset=utf-8",
                              "--data-binary", envelope, url], 15)
    text, _, tail = out.rpartition("\n")
    parts = tail.split()
    ok = rc == 0 and len(parts) == 2 and parts[0] == "200" and want in text
    probe.add(ok, float(parts[1]) if ok else 0, f"curl {rc} {tail} {text[-120:]} {err.strip()}")


async def every_second(stop, make):
    """Starts make() once a second (not waiting for the last one) until stop."""
    tasks = []
    while not stop.is_set():
        tasks.append(asyncio.ensure_future(make()))
        try:
            await asyncio.wait_for(stop.wait(), 1)
        except asyncio.TimeoutError:
            pass
    await asyncio.gather(*tasks)


class Viewer:
    """A steady live viewer: fragments per second and mfhd gaps."""

    def __init__(self):
        self.per_second = {}
        self.fragments = 0
        self.gaps = 0
        self.error = None

    async def run(self, url, nonce, stop):
        last = None
        try:
            async with websockets.connect(url, max_size=None, open_timeout=10) as ws:
                await ws.send(nonce)
                while not stop.is_set():
                    m = await asyncio.wait_for(ws.recv(), 10)
                    seq = moof_seq(m) if isinstance(m, bytes) else None
                    if seq is None:
                        continue
                    if last is not None and seq != last + 1:
                        self.gaps += 1
                    last = seq
                    self.fragments += 1
                    second = int(time.monotonic())
                    self.per_second[second] = self.per_second.get(second, 0) + 1
        except Exception as e:  # noqa: BLE001  (any failure is the answer)
            self.error = f"{type(e).__name__}: {e}"

    def summary(self):
        # The first and last seconds are partial.
        seconds = sorted(self.per_second)[1:-1]
        counts = [self.per_second.get(s, 0) for s in range(seconds[0], seconds[-1] + 1)] \
            if seconds else []
        # A fragment late by a few milliseconds moves to the next second: pairs of seconds show
        # a lasting shortfall without that jitter.
        pairs = [a + b for a, b in zip(counts, counts[1:])]
        return {"fragments": self.fragments, "gaps": self.gaps, "error": self.error,
                "per_second": round(sum(counts) / len(counts), 2) if counts else None,
                "min_per_second": min(counts) if counts else None,
                "max_per_second": max(counts) if counts else None,
                "min_per_two_seconds": min(pairs) if pairs else None}


async def rtsp_player(args, seconds):
    url = f"rtsp://admin:{args.password}@{args.host}:{args.rtsp_port}/main"
    rc, _, err = await run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-stats",
                            "-rtsp_transport", "tcp", "-i", url, "-t", str(seconds), "-c", "copy",
                            "-f", "null", "-"], seconds + 60)
    frames = [int(f) for f in re.findall(r"frame=\s*(\d+)", err)]
    problems = [line for line in err.splitlines()
                if line.strip() and "frame=" not in line and "speed=" not in line]
    return {"exit": rc, "frames": frames[-1] if frames else 0, "problems": problems[:5]}


async def onvif_client(args, results):
    node_modules = REPO / "tests" / "onvif" / "node_modules"
    if not (node_modules / "onvif").is_dir():
        results.append({"ok": False, "why": f"{node_modules}/onvif is missing"})
        return
    rc, out, err = await run(["node", str(ONVIF_MEDIA), args.host, str(args.onvif_port), "admin",
                              args.password, "profiles"], 60)
    lines = [json.loads(l) for l in out.splitlines() if l.startswith("{")]
    ok = rc == 0 and lines and all(l.get("ok") for l in lines)
    results.append({"ok": bool(ok), "why": "" if ok else (out + err)[-200:]})


async def ssh_login(args, probe):
    start = time.monotonic()
    rc, out, err = await run(["sshpass", "-p", args.password, "ssh", "-p", str(args.ssh_port),
                              "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                              "-o", f"ConnectTimeout={int(args.ssh_grace)}", "-o", "LogLevel=ERROR",
                              f"admin@{args.host}", "echo in"], args.ssh_grace + 10)
    probe.add(rc == 0 and out.strip() == "in", time.monotonic() - start, f"ssh {rc} {err.strip()}")


async def periodic(stop, every, make):
    while not stop.is_set():
        await make()
        try:
            await asyncio.wait_for(stop.wait(), every)
        except asyncio.TimeoutError:
            pass


def chromium_start(args, nonce, work):
    chromium = shutil.which("chromium", path="/usr/bin")
    if not chromium:
        return None, "/usr/bin/chromium is missing"
    shutil.copy(BENCH_PAGE, pathlib.Path(args.board) / "zorva" / "web" / BENCH_PAGE.name)
    logfile = open(work / "chromium.log", "w")
    proc = subprocess.Popen(
        [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--autoplay-policy=no-user-gesture-required", "--enable-logging=stderr", "--v=0",
         f"--user-data-dir={work / 'chromium-profile'}",
         f"http://{args.host}:{args.web_port}/{BENCH_PAGE.name}#{nonce}/main"],
        stdout=logfile, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    return proc, None


def chromium_result(proc, work):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    text = (work / "chromium.log").read_text(errors="replace")
    frames = [int(m) for m in CHROMIUM_FRAMES.findall(text)]
    errors = re.findall(r"LIVE-ERROR ([^\"]*)", text)
    rising = len(frames) >= 4 and all(b >= a for a, b in zip(frames, frames[1:])) \
        and frames[-1] > frames[len(frames) // 2] > 0
    return {"ok": rising and not errors, "frames_last": frames[-1] if frames else 0,
            "errors": errors[:3]}


def login(args):
    out = subprocess.run([PYTHON, str(DIGEST_LOGIN), f"http://{args.host}:{args.web_port}/get_user_info",
                          "admin", args.password], capture_output=True, text=True, timeout=30).stdout
    lines = out.splitlines()
    if len(lines) < 2 or lines[0] != "200":
        sys.exit(f"conn_flood: web login failed: {out[:200]}")
    return lines[1]


# ---------------------------------------------------------------- the run


async def bench(args, work):
    pid = daemon_pid(args)
    web = f"http://{args.host}:{args.web_port}"
    ws_base = f"ws://{args.host}:{args.web_port}"
    nonces = [login(args) for _ in range(3)]
    sampler = Sampler(pid)
    probes = {n: Probe(n, args.deadline) for n in ("snapshot", "form api", "live picture")}
    if args.onvif_port:
        probes["onvif time"] = Probe("onvif time", args.deadline)
        probes["onvif profiles"] = Probe("onvif profiles", args.deadline)
    ssh_probe = Probe("ssh login", args.ssh_grace)
    onvif_runs = []
    flood = Flood(args.renew)
    viewer = Viewer()

    clients_stop = asyncio.Event()
    sampler_stop = asyncio.Event()
    total = BASELINE_SECONDS + args.seconds + args.settle
    onvif_url = f"http://{args.host}:{args.onvif_port}/onvif/device_service"

    async def once():
        jobs = [curl_probe(probes["snapshot"], args, web + "/snap/main", []),
                curl_probe(probes["form api"], args, web + "/api", ["-F", "req=vencGetResList"]),
                picture_probe(probes["live picture"], ws_base + "/main", nonces[1])]
        if args.onvif_port:
            jobs.append(soap_probe(probes["onvif time"], onvif_url,
                                   '<GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"/>',
                                   "SystemDateAndTime"))
            jobs.append(soap_probe(probes["onvif profiles"], onvif_url.replace("device_service", "media_service"),
                                   '<GetProfiles xmlns="http://www.onvif.org/ver10/media/wsdl"/>',
                                   "Profiles", wsse_header(args.password)))
        await asyncio.gather(*jobs)

    chrome = None
    if args.board:
        chrome, why = chromium_start(args, nonces[2], work)
        if why:
            log(f"conn_flood: no Chromium: {why}")

    try:
        tasks = [asyncio.ensure_future(sampler.run(sampler_stop)),
                 asyncio.ensure_future(viewer.run(ws_base + "/main", nonces[0], clients_stop)),
                 asyncio.ensure_future(rtsp_player(args, total)),
                 asyncio.ensure_future(every_second(clients_stop, once))]
        if args.onvif_port:
            tasks.append(asyncio.ensure_future(periodic(clients_stop, ONVIF_CLIENT_EVERY,
                                                        lambda: onvif_client(args, onvif_runs))))
        if args.ssh_port:
            tasks.append(asyncio.ensure_future(periodic(clients_stop, SSH_EVERY,
                                                        lambda: ssh_login(args, ssh_probe))))

        await asyncio.sleep(BASELINE_SECONDS)
        log(f"conn_flood: flooding for {args.seconds:g} s ...")
        sampler.phase = "flood"
        flooders = [run_flood_worker(args, i, flood) for i in range(args.flood_processes)]
        await asyncio.gather(*flooders)
        sampler.phase = "after"
        log(f"conn_flood: flood over; {args.settle:g} s to settle ...")
        await asyncio.sleep(args.settle)
        clients_stop.set()
        rtsp = None
        for t in tasks[1:]:
            r = await t
            if isinstance(r, dict):
                rtsp = r
        sampler_stop.set()
        await tasks[0]

        report = {"connections": args.connections, "seconds": args.seconds, "renew": args.renew,
                  "flood": flood.stats, "footprint": sampler.summary(),
                  "probes": {n: p.summary() for n, p in probes.items()},
                  "viewer": viewer.summary(), "rtsp": rtsp}
        if args.ssh_port:
            report["ssh"] = ssh_probe.summary()
        if args.onvif_port:
            report["onvif client"] = {"runs": len(onvif_runs),
                                      "failures": [r["why"] for r in onvif_runs if not r["ok"]][:3]}
        if chrome is not None:
            report["chromium"] = chromium_result(chrome, work)
    finally:
        if chrome is not None and chrome.poll() is None:
            chrome.kill()
            chrome.wait()
    return report


def judge(report, args):
    bad = []
    for name, p in report["probes"].items():
        if p["failures"]:
            bad.append(f"{name}: {p['failures']} of {p['answers'] + p['failures']} missed")
    v = report["viewer"]
    if v["error"] or v["gaps"]:
        bad.append(f"live viewer: {v['gaps']} gaps, {v['error']}")
    r = report["rtsp"] or {}
    if r.get("exit") != 0 or r.get("problems"):
        bad.append(f"ffmpeg: exit {r.get('exit')}, {r.get('problems')}")
    for key in ("ssh", "chromium"):
        item = report.get(key)
        if item and (item.get("failures") or item.get("ok") is False):
            bad.append(f"{key}: {item}")
    oc = report.get("onvif client")
    if oc and (oc["failures"] or not oc["runs"]):
        bad.append(f"onvif client: {oc}")
    return bad


def print_report(report):
    print(f"Flood: {report['connections']} idle TCP + {report['connections']} WebSocket upgrades, "
          f"renewed every {report['renew']:g} s, for {report['seconds']:g} s")
    for kind, counts in report["flood"].items():
        print(f"  {kind}: " + ", ".join(f"{k} {v}" for k, v in counts.items()))
    fp = report["footprint"]
    print("Daemon          threads   fds   RSS MiB")
    for phase in ("baseline", "flood", "after"):
        if phase in fp:
            row = fp[phase]
            label = "flood (peak)" if phase == "flood" else phase
            print(f"  {label:<14}{row['threads']:>6}{row['fds']:>6}{row['rss_mib']:>10}")
    print("Client          answers  missed  median ms  max ms")
    for name, p in report["probes"].items():
        print(f"  {name:<16}{p['answers']:>5}{p['failures']:>8}{str(p['median_ms']):>11}"
              f"{str(p['max_ms']):>8}")
    for key in ("ssh",):
        if key in report:
            p = report[key]
            print(f"  {'ssh login':<16}{p['answers']:>5}{p['failures']:>8}{str(p['median_ms']):>11}"
                  f"{str(p['max_ms']):>8}")
    v = report["viewer"]
    print(f"Live viewer: {v['fragments']} fragments, {v['per_second']} a second "
          f"({v['min_per_second']}..{v['max_per_second']}, at least {v['min_per_two_seconds']} in two), "
          f"{v['gaps']} gaps{', ' + v['error'] if v['error'] else ''}")
    r = report["rtsp"] or {}
    print(f"ffmpeg RTSP/TCP: exit {r.get('exit')}, {r.get('frames')} frames, "
          f"problems {r.get('problems')}")
    if "onvif client" in report:
        print(f"npm onvif client: {report['onvif client']}")
    if "chromium" in report:
        print(f"Chromium live view: {report['chromium']}")


def emit_json(report, path):
    """Prints the report as JSON, and writes it to path when one is given."""
    text = json.dumps(report, indent=1)
    print(text)
    if path:
        pathlib.Path(path).write_text(text + "\n")


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--host", required=True)
    p.add_argument("--password", required=True, help="the admin password")
    who = p.add_mutually_exclusive_group(required=True)
    who.add_argument("--pid", type=int, help="the daemon's process id")
    who.add_argument("--netns", help="the namespace the daemon runs in (run-sim's)")
    p.add_argument("--connections", type=int, default=2000)
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--renew", type=float, default=4)
    p.add_argument("--settle", type=float, default=10)
    p.add_argument("--deadline", type=float, default=1.0, help="seconds a client's answer may take")
    p.add_argument("--web-port", type=int, default=80)
    p.add_argument("--rtsp-port", type=int, default=554)
    p.add_argument("--onvif-port", type=int)
    p.add_argument("--ssh-port", type=int)
    p.add_argument("--ssh-connections", type=int, default=30)
    p.add_argument("--ssh-grace", type=float, default=20)
    p.add_argument("--board", help="the run's sandbox board: Chromium plays from its web root")
    p.add_argument("--flood-processes", type=int, default=4)
    p.add_argument("--flood-address", help="the flood's source address (the clients use the default)")
    p.add_argument("--flood-worker", type=int, nargs=2, help=argparse.SUPPRESS)
    p.add_argument("--json")
    return p.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    need = 3 * args.connections + args.ssh_connections + 256
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(need, soft), hard), hard))
    if args.flood_worker:
        asyncio.run(flood_worker(args))
        return 0
    with tempfile.TemporaryDirectory(prefix="conn-flood-") as work:
        report = asyncio.run(bench(args, pathlib.Path(work)))
    print_report(report)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(report, indent=1) + "\n")
    bad = judge(report, args)
    for b in bad:
        print(f"FAIL {b}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
