#!/usr/bin/python3
"""The daemon's other jobs beside the RTSP fan-out: browser live view, recording under a slow
card, and the whole daemon's footprint.

usage: bench/daemon_jobs.py [--build-dir DIR] [--base-build DIR] [--parts live,record,footprint]
                            [--viewers 10,25,50]
                            [--clients 25] [--repeat 1]
                            [--transport tcp] [--seconds 30] [--slow-ms 2000] [--stall-seconds 45]
                            [--footprint-seconds 60] [--json FILE] [--smoke]
       bench/daemon_jobs.py --report FILE

Everything runs as in bench/rtsp_fanout.py: hovar on fresh sandbox boards with the simulated
encoder replaying the same 1080p25 fixture, one rtsp-fanout-receiver process playing every RTSP
session, and (as root) a private network namespace.

CPU time is each thread's time on the CPU in nanoseconds (/proc/PID/task/*/schedstat).

live: N viewers of "/main" live view (fragmented MP4 over WebSocket), each with a web login's
nonce, all played by one live-fanout-receiver process that checks the initialisation segment
comes first and the mfhd sequence numbers have no gap, and times the first fragment; in the same
run hovar's RTSP over TCP and the TCP batched floor with N clients. Each has a window with one
viewer or client first (the fixed cost), then one with N (the slope between them is the cost of
each added one); --repeat runs go round the three, and ratios are taken run by run. Then 10 viewers alone and
beside one that stops reading, and headless Chromium playing bench/live_view_bench.html beside
24 counting viewers (its totalVideoFrames must keep rising, with no MediaSource error).

record: continuous recording of the main stream onto the sandbox card (tools/sd-card) while N
RTSP clients play. Windows of the same length: a daemon without recording; a daemon that
records; the same daemon once its card is slow (run/card.slow: every write of a recording file
waits --slow-ms first); then, for --stall-seconds, a card that takes no write at all, so that
the file's queue overflows. For each: the clients' lost packets and the spread of picture arrival
times: each picture's arrival (its marker-bit packet) less its RTP timestamp, taken from the
session's median, p99 - p1 over every session's pictures. Then the card is
made fast again and the log is read for the recording's errors and its next file. The daemon
without recording runs at the same time as the recording one, with the same clients in the same
windows (one client, then N), so that the machine's load moves both alike. The recording's CPU
per recorded second is the recording daemon's CPU less the other's, per second, in the same
window, set against one RTSP client's (the cost of each added client in the daemon without
recording); its mean write size is wchar / syscw of its writer threads ("sd-file") from /proc.

footprint: a daemon with factory settings and no client for --footprint-seconds: resident
memory, threads, CPU and the threads that woke up more than once a second; then a daemon with
recording on, one RTSP client and one live-view viewer.

--base-build DIR: another build of the daemon (say, before a change); the idle footprint is then
measured on both daemons at once, side by side, so that the machine's load moves both alike, each
in a network namespace of its own (as root) so that both hold their factory ports.

--smoke: a recording daemon with 2 clients for 3 s on a fast and a slow card, and 3 s of the
idle footprint; fails only when something does not run (no figure is judged).
"""
import argparse
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import rtsp_fanout as rf  # noqa: E402  (the fan-out benchmark's fixture, boards and receiver)

REPO = rf.REPO
RECORDING = {"sdcard": {"store_enable": True, "capture_type": 2, "capture_stream": 0}}
WRITER_THREAD = "sd-file"
RECORDING_THREADS = "sd-"
# Large enough that the runs never fill it (a sparse image: it takes no room).
CARD_SIZE = "8G"
RECORD_START_TIMEOUT = 30.0
# Live view: the route, the web server's factory port, the web login, the benchmark's page.
LIVE_PATH = "/main"
HTTP_PORT = 80
DIGEST_LOGIN = REPO / "src" / "services" / "httpd" / "testdata" / "digest_login.py"
BENCH_PAGE = pathlib.Path(__file__).resolve().parent / "live_view_bench.html"
STALL_VIEWERS = 10
# A viewer that stops reading fills the kernel's socket buffers before the server's queue
# bound: the stall run gets this much longer to see it dropped.
STALL_EXTRA_S = 15.0
BROWSER_LOAD = 24
BROWSER_SECONDS = 20.0
# The stalled card holds each write until it is fast again (the hook's limit is far off).
STALL_MS = 600_000
CARD_ERROR = "recording /tmp/sd"  # how the recording file's error begins in the log
RESUME_TIMEOUT = 90.0
# Wake-ups per second above which an idle thread counts as one that polls (a once-a-second
# clock is work); the simulated chip's threads and libraries, shown apart.
IDLE_WAKEUPS_PER_S = 1.5
SIM_THREADS = rf.SIM_THREADS
SIM_LIBRARIES = ("libx264.so", "libx265.so", "libspandsp.so")
ANSI = re.compile(r"\x1b\[[0-9;]*m")

TARGET_SPREAD_MS = 10.0
TARGET_WRITE_KIB = 64
TARGET_IDLE_RSS_MIB = 18
TARGET_IDLE_OWN_CPU_MS = 3.0  # the daemon's own threads, a second
TARGET_LIVE_VS_RTSP = 1.2
TARGET_LIVE_VS_FLOOR = 2.5
TARGET_LIVE_KIB_PER_VIEWER = 64
TARGET_RECORD_VS_CLIENT = 1.5


def log(text):
    rf.log("daemon_jobs: " + text)


# ---------------------------------------------------------------- /proc readings


def threads(pid):
    """{tid: (name, cpu seconds, voluntary + involuntary switches, wchar, syscw)}; the CPU time
    in nanoseconds from schedstat, not in clock ticks."""
    out = {}
    for task in pathlib.Path(f"/proc/{pid}/task").glob("*"):
        try:
            name = (task / "comm").read_text().strip()
            cpu = int((task / "schedstat").read_text().split()[0]) / 1e9
            status = (task / "status").read_text()
            switches = sum(int(m) for m in re.findall(r"ctxt_switches:\s+(\d+)", status))
            io = dict(line.split(": ") for line in (task / "io").read_text().splitlines())
            out[int(task.name)] = (name, cpu, switches, int(io["wchar"]), int(io["syscw"]))
        except (OSError, ValueError, KeyError, IndexError):
            continue  # a thread that ended meanwhile
    return out


class WriterSampler:
    """Follows the writer threads of the recording files (one per file, so they come and go)
    and sums what they wrote and how many write calls it took."""

    def __init__(self, pid, period=0.5):
        self.pid = pid
        self.period = period
        self.first = {}
        self.last = {}
        self.started = False  # threads seen after the first sample count from zero
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def sample(self):
        for tid, (name, _, _, wchar, syscw) in threads(self.pid).items():
            if name != WRITER_THREAD:
                continue
            self.first.setdefault(tid, (0, 0) if self.started else (wchar, syscw))
            self.last[tid] = (wchar, syscw)

    def run(self):
        while not self.stopping.wait(self.period):
            self.sample()

    def __enter__(self):
        self.sample()
        self.started = True
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join()
        self.sample()

    def totals(self):
        wchar = sum(self.last[t][0] - self.first.get(t, (0, 0))[0] for t in self.last)
        syscw = sum(self.last[t][1] - self.first.get(t, (0, 0))[1] for t in self.last)
        return wchar, syscw


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return -1


def memory_split(pid):
    """Resident KiB: anonymous, file-backed, of the simulated chip's libraries, and by mapping
    (a file by its name; the unnamed ones, stacks and malloc's arenas, as "anonymous")."""
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    anon = int(re.search(r"RssAnon:\s+(\d+)", status).group(1))
    files = int(re.search(r"RssFile:\s+(\d+)", status).group(1))
    sim = 0
    name = ""
    by_mapping = {}
    for line in pathlib.Path(f"/proc/{pid}/smaps").read_text().splitlines():
        if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
            parts = line.split()
            name = parts[5] if len(parts) > 5 else ""
        elif line.startswith("Rss:"):
            kib = int(line.split()[1])
            if any(lib in name for lib in SIM_LIBRARIES):
                sim += kib
            key = pathlib.Path(name).name if name.startswith("/") else (name or "anonymous")
            by_mapping[key] = by_mapping.get(key, 0) + kib
    top = sorted(((kib, key) for key, kib in by_mapping.items() if kib > 0), reverse=True)
    return {"anon_kib": anon, "file_kib": files, "sim_lib_kib": sim,
            "by_mapping_kib": {key: kib for kib, key in top}}


# ---------------------------------------------------------------- the daemon with a card


def log_text(started):
    try:
        return ANSI.sub("", (started.board / "hovar.log").read_text(errors="replace"))
    except OSError:
        return ""


def wait_log(started, text, count, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if log_text(started).count(text) >= count:
            return True
        if not rf.alive(started.proc):
            return False
        time.sleep(0.2)
    return False


def start_recording(servers):
    """A daemon that records the main stream onto a card inserted after its start."""
    started = servers.start_hovar(servers.ports.take(), RECORDING)
    sd_card = REPO / "tools" / "sd-card"
    done = subprocess.run([str(sd_card), "insert", "--board", str(started.board), "--ns", "-",
                           "--size", CARD_SIZE],
                          capture_output=True, text=True)
    if done.returncode != 0:
        rf.stop(started.proc)
        raise rf.Unavailable(f"sd-card insert failed: {done.stderr.strip()}")
    if not wait_log(started, "Video write to", 1, RECORD_START_TIMEOUT):
        rf.stop(started.proc)
        raise rf.Unavailable("the recording did not start:\n" + rf.tail(started.board / "hovar.log"))
    return started


def receive(args, started, clients, seconds, one_seconds=0.0, aside=RECORDING_THREADS):
    a = argparse.Namespace(build_dir=args.build_dir, join_timeout=args.join_timeout,
                           settle=args.settle, idle_seconds=0.0)
    return rf.run_receiver(a, started, clients, args.transport, seconds, aside, one_seconds)


def spread(r):
    g = r.get("picture_lateness_ms", {})
    if not r.get("ok") or g.get("count", 0) == 0:
        return None
    return g["p99"] - g["p1"]


def cpu_per_s(r):
    if not r.get("ok") or r.get("window_s", 0) <= 0:
        return None
    return 1000.0 * r["server_cpu_s"] / r["window_s"]


# ---------------------------------------------------------------- parts


def side_by_side(jobs):
    """Runs the jobs (functions) at once, each on a thread of its own; their answers in order."""
    out = [None] * len(jobs)

    def run(i):
        out[i] = jobs[i]()

    runners = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
    for t in runners:
        t.start()
    for t in runners:
        t.join()
    return out


def record_part(args, servers):
    out = {}
    plain = None
    if not args.smoke:
        log(f"record: {args.clients} {args.transport} clients, a daemon that records beside one "
            "that does not, both at once ...")
        try:
            plain = servers.start_hovar(servers.ports.take())
        except rf.Unavailable as e:
            return {"unavailable": str(e)}
    try:
        started = start_recording(servers)
    except rf.Unavailable as e:
        out["unavailable"] = str(e)
        if plain:
            rf.stop(plain.proc)
        return out
    try:
        pid = started.proc.pid
        with WriterSampler(pid) as sampler:
            if plain:
                # One client alone first, then N: the same windows on both daemons, so the
                # machine's load moves both alike; the cost of each added client in the daemon
                # without recording is the recording's measure.
                try:
                    out["plain"], out["fast"] = side_by_side([
                        lambda: receive(args, plain, args.clients, args.seconds, args.seconds),
                        lambda: receive(args, started, args.clients, args.seconds, args.seconds)])
                finally:
                    rf.stop(plain.proc)
            else:
                out["fast"] = receive(args, started, args.clients, args.seconds)
        out["fast"]["writes"] = sampler.totals()
        slow = started.board / "run" / "card.slow"
        for key, hold_ms, seconds in (("slow", args.slow_ms, args.seconds),
                                      ("stalled", STALL_MS, args.stall_seconds)):
            if seconds <= 0:
                continue
            what = f"{hold_ms} ms per write" if key == "slow" else "every write held"
            log(f"record: recording, {key} card ({what}) for {seconds:g} s ...")
            text = log_text(started)
            errors_before = text.count(CARD_ERROR)
            files_before = text.count("Video write to")
            slow.write_text(f"{hold_ms}\n")
            rss_before = rss_kib(pid)
            with WriterSampler(pid) as sampler:
                r = receive(args, started, args.clients, seconds)
            r["writes"] = sampler.totals()
            r["rss_growth_kib"] = rss_kib(pid) - rss_before
            slow.unlink()
            fast_again = time.monotonic()
            text = log_text(started)
            r["card_errors"] = text.count(CARD_ERROR) - errors_before
            r["error_lines"] = [l for l in text.splitlines() if CARD_ERROR in l][-2:]
            if r["card_errors"] > 0:
                # The failed file ends; the next one starts once the card is fast again.
                resumed = wait_log(started, "Video write to", files_before + 1, RESUME_TIMEOUT)
                r["resumed_after_s"] = round(time.monotonic() - fast_again, 1) if resumed else None
            out[key] = r
        out["alive"] = rf.alive(started.proc)
    finally:
        rf.stop(started.proc)
    return out


def idle_reading(pid, seconds):
    before = threads(pid)
    t0 = time.monotonic()
    time.sleep(seconds)
    after = threads(pid)
    window = time.monotonic() - t0
    busy = []
    spent = {}
    for tid, (name, cpu, switches, _, _) in after.items():
        old = before.get(tid, (name, 0, 0))
        rate = (switches - old[2]) / window
        if rate > IDLE_WAKEUPS_PER_S and not name.startswith(SIM_THREADS):
            busy.append(f"{name} ({rate:.1f}/s)")
        spent[name] = spent.get(name, 0) + cpu - old[1]
    names = {}
    for name, *_ in after.values():
        names[name] = names.get(name, 0) + 1
    top = sorted(((cpu, name) for name, cpu in spent.items() if cpu > 0), reverse=True)
    return {"window_s": window, "cpu_s": sum(spent.values()), "rss_kib": rss_kib(pid),
            **memory_split(pid), "threads": len(after), "busy_threads": sorted(busy),
            "sim_cpu_s": sum(c for n, c in spent.items() if n.startswith(SIM_THREADS)),
            "thread_cpu_ms_per_s": {n: round(1000 * c / window, 3) for c, n in top[:12]},
            "thread_names": dict(sorted(names.items()))}


def footprint_part(args, servers, work):
    out = {}
    beside = " beside the base build's" if args.base_build else ""
    log(f"footprint: factory settings, no client, {args.footprint_seconds:g} s{beside} ...")
    daemons = []
    try:
        # Beside another daemon, each has a network namespace of its own: otherwise the second
        # could not bind the factory ports (web, SSH) the first holds, and would idle lighter.
        own = bool(args.base_build)
        daemons.append(servers.start_hovar(servers.ports.take(), own_network=own))
        if args.base_build:
            daemons.append(servers.start_hovar(servers.ports.take(), build=args.base_build,
                                               own_network=own))
    except rf.Unavailable as e:
        for started in daemons:
            rf.stop(started.proc)
        return {"unavailable": str(e)}
    try:
        readings = side_by_side([lambda pid=started.proc.pid: idle_reading(pid, args.footprint_seconds)
                                 for started in daemons])
        out["idle"] = readings[0]
        if args.base_build:
            out["idle_base"] = readings[1]
    finally:
        for started in daemons:
            rf.stop(started.proc)
    if args.smoke:
        return out  # the record part has run a recording daemon with clients already

    log("footprint: recording and one RTSP client ...")
    try:
        started = start_recording(servers)
    except rf.Unavailable as e:
        out["busy_unavailable"] = str(e)
        return out
    try:
        seen = []

        def count_threads():
            time.sleep(args.join_timeout + args.settle + args.footprint_seconds / 2)
            seen.append(len(threads(started.proc.pid)))

        counter = threading.Thread(target=count_threads, daemon=True)
        counter.start()
        viewer = {}

        def watch():
            try:
                viewer.update(live_receiver(args, started, work, 1, args.join_timeout +
                                            args.settle + args.footprint_seconds + 5))
            except rf.Unavailable as e:
                viewer.update({"ok": False, "errors": [str(e)]})

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        r = receive(args, started, 1, args.footprint_seconds, aside=SIM_THREADS)
        counter.join()
        watcher.join()
        out["busy"] = {"ok": r.get("ok", False), "cpu_s": r.get("server_cpu_s", -1),
                       "window_s": r.get("window_s", 0), "rss_kib": r.get("rss_kib", -1),
                       "sim_cpu_s": r.get("threads_aside_cpu_s", 0),
                       "threads": seen[0] if seen else -1, "lost": r.get("lost", -1),
                       "live_viewer_ok": viewer.get("ok", False),
                       "errors": r.get("errors", []) + viewer.get("errors", [])}
    finally:
        rf.stop(started.proc)
    return out


def login(started, count):
    """count nonces of web logins as the administrator (the web page's Digest login)."""
    password = (started.board / "run" / "admin-password").read_text().splitlines()[0]
    nonces = []
    for _ in range(count):
        done = subprocess.run([rf.PYTHON, str(DIGEST_LOGIN), f"http://127.0.0.1:{HTTP_PORT}/get_user_info",
                               "admin", password], capture_output=True, text=True, timeout=30)
        lines = done.stdout.splitlines()
        if len(lines) < 2 or lines[0] != "200" or not lines[1]:
            raise rf.Unavailable(f"web login failed: {done.stdout.strip()[:200]} {done.stderr.strip()[-200:]}")
        nonces.append(lines[1])
    return nonces


def live_receiver(args, started, work, viewers, seconds, stalled=0, one_seconds=0.0):
    """Runs live-fanout-receiver; its figures (a window with one viewer alone first when
    one_seconds is given)."""
    nonces = work / "nonces"
    nonces.write_text("\n".join(login(started, viewers + stalled)) + "\n")
    cmd = [str(args.build_dir / "bench" / "live-fanout-receiver"),
           "--url", f"ws://127.0.0.1:{HTTP_PORT}{LIVE_PATH}", "--nonces", str(nonces),
           "--viewers", str(viewers), "--stalled", str(stalled), "--seconds", str(seconds),
           "--server-pid", str(started.proc.pid), "--join-timeout", str(args.join_timeout),
           "--settle", str(args.settle), "--one-seconds", str(one_seconds),
           "--threads-aside", SIM_THREADS]
    budget = 2 * (args.join_timeout + 5) + 2 * args.settle + one_seconds + seconds + 60
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=budget)
        return json.loads(done.stdout.strip().splitlines()[-1])
    except (subprocess.TimeoutExpired, IndexError, ValueError) as e:
        return {"ok": False, "errors": [f"live-fanout-receiver: {e}"]}


def fanout_args(args):
    return argparse.Namespace(build_dir=args.build_dir, join_timeout=args.join_timeout,
                              settle=args.settle, idle_seconds=0.0, seconds=args.seconds)


def live_once(args, servers, work, n):
    log(f"live: {n} live-view viewers of {LIVE_PATH} ...")
    try:
        started = servers.start_hovar(servers.ports.take())
    except rf.Unavailable as e:
        return {"ok": False, "unavailable": str(e)}
    try:
        return live_receiver(args, started, work, n, args.seconds, one_seconds=args.seconds)
    except rf.Unavailable as e:
        return {"ok": False, "errors": [str(e)]}
    finally:
        rf.stop(started.proc)


def live_part(args, servers, work):
    out = {"cells": {}}
    for n in args.viewers:
        # Repetitions go round the three, so that a change in the machine's load falls on all.
        runs = {"live": [], "hovar": [], rf.FLOOR: []}
        for rep in range(args.repeat):
            runs["live"].append(live_once(args, servers, work, n))
            if "unavailable" in runs["live"][-1]:
                return {"unavailable": runs["live"][-1]["unavailable"]}
            if args.smoke:
                continue
            for name in ("hovar", rf.FLOOR):
                log(f"live: {n} RTSP clients over TCP, {rf.LABELS[name]} ({rep + 1} of "
                    f"{args.repeat}) ...")
                runs[name].append(rf.measure(fanout_args(args), servers, name, n, "tcp"))
        out["cells"][str(n)] = {name: rf.median_run(r) for name, r in runs.items() if r}
    if args.smoke:
        return out

    n = STALL_VIEWERS
    log(f"live: {n} viewers alone, then beside one that stops reading ...")
    for key, stalled in (("alone", 0), ("beside_stalled", 1)):
        try:
            started = servers.start_hovar(servers.ports.take())
        except rf.Unavailable as e:
            out[key] = {"ok": False, "errors": [str(e)]}
            continue
        try:
            out[key] = live_receiver(args, started, work, n, args.seconds + STALL_EXTRA_S, stalled)
        except rf.Unavailable as e:
            out[key] = {"ok": False, "errors": [str(e)]}
        finally:
            rf.stop(started.proc)
    out["browser"] = browser_check(args, servers, work)
    return out


def browser_check(args, servers, work):
    """Headless Chromium plays the live view beside 24 counting viewers."""
    chromium = shutil.which("chromium", path="/usr/bin")
    if not chromium:
        return {"ok": False, "unavailable": "/usr/bin/chromium is missing"}
    log(f"live: Chromium beside {BROWSER_LOAD} counting viewers ...")
    try:
        started = servers.start_hovar(servers.ports.take())
    except rf.Unavailable as e:
        return {"ok": False, "unavailable": str(e)}
    load = chrome = None
    profile = work / "chromium-profile"
    try:
        shutil.copy(BENCH_PAGE, started.board / "zorva" / "web" / BENCH_PAGE.name)
        nonce = login(started, 1)[0]
        loadnonces = work / "nonces-load"
        loadnonces.write_text("\n".join(login(started, BROWSER_LOAD)) + "\n")
        load = subprocess.Popen(
            [str(args.build_dir / "bench" / "live-fanout-receiver"), "--url",
             f"ws://127.0.0.1:{HTTP_PORT}{LIVE_PATH}", "--nonces", str(loadnonces), "--viewers",
             str(BROWSER_LOAD), "--seconds", str(BROWSER_SECONDS + 10), "--server-pid",
             str(started.proc.pid), "--join-timeout", str(args.join_timeout), "--settle", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(args.join_timeout)  # the load plays before the browser comes
        if profile.exists():
            shutil.rmtree(profile)
        chrome_log = work / "chromium.log"
        with open(chrome_log, "w") as logfile:
            chrome = subprocess.Popen(
                [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--autoplay-policy=no-user-gesture-required",
                 "--enable-logging=stderr", "--v=0", f"--user-data-dir={profile}",
                 f"http://127.0.0.1:{HTTP_PORT}/{BENCH_PAGE.name}#{nonce}{LIVE_PATH}"],
                stdout=logfile, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            time.sleep(BROWSER_SECONDS)
        rf.stop(chrome)
        text = chrome_log.read_text(errors="replace")
        frames = [int(m) for m in re.findall(r"LIVE-FRAMES (\d+)", text)]
        errors = re.findall(r"LIVE-ERROR ([^\"]*)", text)
        rising = len(frames) >= 4 and all(b >= a for a, b in zip(frames, frames[1:])) \
            and frames[-1] > frames[len(frames) // 2] > 0
        out, err = load.communicate(timeout=BROWSER_SECONDS + 60)
        try:
            load_result = json.loads(out.strip().splitlines()[-1])
        except (IndexError, ValueError):
            load_result = {"ok": False, "errors": [err.strip()[-300:]]}
        return {"ok": rising and not errors, "frames": frames, "errors": errors[:3],
                "load": load_result}
    except rf.Unavailable as e:
        return {"ok": False, "unavailable": str(e)}
    finally:
        for p in (chrome, load):
            if p is not None and rf.alive(p):
                p.kill()
                p.wait()
        rf.stop(started.proc)


# ---------------------------------------------------------------- report


def f(v, spec=".1f"):
    return "-" if v is None else format(v, spec)


def print_record(rec, args, smoke):
    print(f"Recording under a slow card: {args.clients} RTSP clients over {args.transport}, "
          f"{args.seconds:g} s per window, slow card {args.slow_ms} ms per write")
    if "unavailable" in rec:
        print(f"  n/a: {rec['unavailable'].splitlines()[0]}")
        if "plain" not in rec:
            return
    plain = rec.get("plain", {})
    base_cpu = cpu_per_s(plain)
    per_client = rf.slope_ms(plain)
    print("| window | lost packets | picture lateness min / p1 / p99 / max ms | spread ms | "
          "daemon CPU ms/s | mean write KiB |")
    print("|---|---|---|---|---|---|")
    for key, label in (("plain", "no recording"), ("fast", "recording"),
                       ("slow", f"recording, slow card ({args.slow_ms} ms per write)"),
                       ("stalled", "recording, stalled card")):
        r = rec.get(key)
        if r is None:
            continue
        if not r.get("ok"):
            print(f"| {label} | failed: {'; '.join(map(str, r.get('errors', [])))[:80]} |")
            continue
        g = r["picture_lateness_ms"]
        wchar, syscw = r.get("writes", (0, 0))
        print(f"| {label} | {r['lost']} | {g['min']:.1f} / {g['p1']:.1f} / {g['p99']:.1f} / "
              f"{g['max']:.1f} | {f(spread(r))} | {f(cpu_per_s(r))} | "
              f"{f(wchar / syscw / 1024 if syscw else None)} |")
    if smoke:
        return
    fast = rec.get("fast", {})
    rec_cpu = cpu_per_s(fast) - base_cpu if cpu_per_s(fast) and base_cpu else None
    lines = []
    if rec_cpu is not None and per_client:
        verdict = "met   " if rec_cpu <= TARGET_RECORD_VS_CLIENT * per_client else "MISSED"
        lines.append(f"{verdict} recording CPU {rec_cpu:.2f} ms per recorded second = "
                     f"{rec_cpu / per_client:.2f} x one RTSP client's ({per_client:.3f} ms/s, the "
                     f"cost of each added client; target <= {TARGET_RECORD_VS_CLIENT:g} x); "
                     f"writer and store threads alone: "
                     f"{1000 * fast['threads_aside_cpu_s'] / fast['window_s']:.2f} ms/s")
        fixed = rf.fixed_ms(fast), rf.fixed_ms(plain)
        if None not in fixed:
            lines.append(f"info   with one client: recording CPU {fixed[0] - fixed[1]:.2f} ms per "
                         f"recorded second = {(fixed[0] - fixed[1]) / per_client:.2f} x one RTSP "
                         f"client's")
        share = base_cpu / plain["playing"] if plain.get("playing") else None
        if share:
            lines.append(f"info   against one client's share of the CPU per client-second at "
                         f"{plain['playing']} clients ({share:.2f} ms/s): {rec_cpu / share:.2f} x")
    wchar, syscw = fast.get("writes", (0, 0))
    if syscw:
        kib = wchar / syscw / 1024
        lines.append(f"{'met   ' if kib >= TARGET_WRITE_KIB else 'MISSED'} mean write "
                     f"{kib:.0f} KiB (target >= {TARGET_WRITE_KIB} KiB)")
    for key in ("slow", "stalled"):
        r = rec.get(key, {})
        if not r.get("ok"):
            continue
        lines.append(f"{'met   ' if r['lost'] == 0 else 'MISSED'} {r['lost']} packets lost "
                     f"with the {key} card (target 0)")
        if spread(r) is not None and spread(fast) is not None:
            d = spread(r) - spread(fast)
            lines.append(f"{'met   ' if d <= TARGET_SPREAD_MS else 'MISSED'} picture arrival "
                         f"spread {d:+.1f} ms with the {key} card (target <= "
                         f"+{TARGET_SPREAD_MS:g} ms)")
        errors = r.get("card_errors", 0)
        after = r.get("resumed_after_s")
        if errors == 0:
            lines.append(f"info   {key} card: no recording error, memory grew "
                         f"{r.get('rss_growth_kib', 0) / 1024:.1f} MiB")
        else:
            verdict = "met   " if errors == 1 and after is not None else "MISSED"
            lines.append(f"{verdict} {key} card: {errors} recording error(s) logged; "
                         + (f"a new file {after:g} s after the card was fast again"
                            if after is not None else "no new file once the card was fast again"))
            for l in r.get("error_lines", []):
                lines.append(f"       {l[-110:]}")
    for l in lines:
        print("  " + l)


def print_footprint(fp, smoke):
    print("Footprint of the whole daemon")
    if "unavailable" in fp:
        print(f"  n/a: {fp['unavailable'].splitlines()[0]}")
        return
    print("| state | resident MiB | threads | CPU ms/s, hovar's own threads | "
          "CPU ms/s, the simulated chip's |")
    print("|---|---|---|---|---|")
    idle = fp["idle"]
    idle_ms = 1000 * idle["cpu_s"] / idle["window_s"]
    sim_ms = 1000 * idle["sim_cpu_s"] / idle["window_s"]
    own_ms = idle_ms - sim_ms
    print(f"| factory settings, no client | {idle['rss_kib'] / 1024:.1f} | {idle['threads']} | "
          f"{own_ms:.2f} | {sim_ms:.2f} |")
    base = fp.get("idle_base")
    if base:
        base_sim = 1000 * base["sim_cpu_s"] / base["window_s"]
        base_own = 1000 * base["cpu_s"] / base["window_s"] - base_sim
        print(f"| the same, base build, side by side | {base['rss_kib'] / 1024:.1f} | "
              f"{base['threads']} | {base_own:.2f} | {base_sim:.2f} |")
    busy = fp.get("busy")
    if busy and busy["ok"]:
        label = "recording, one RTSP client" + (", one live viewer" if busy.get("live_viewer_ok") else "")
        busy_sim = 1000 * busy.get("sim_cpu_s", 0) / busy["window_s"]
        print(f"| {label} | {busy['rss_kib'] / 1024:.1f} | {busy['threads']} | "
              f"{1000 * busy['cpu_s'] / busy['window_s'] - busy_sim:.2f} | {busy_sim:.2f} |")
    elif busy or "busy_unavailable" in fp:
        why = fp.get("busy_unavailable") or "; ".join(map(str, busy.get("errors", [])))
        print(f"| recording, one RTSP client | failed: {why.splitlines()[0][:80] if why else ''} |")
    names = ", ".join(f"{n} x{c}" if c > 1 else n for n, c in idle["thread_names"].items())
    print(f"  threads when idle: {names}")
    print(f"  idle memory: {idle['anon_kib'] / 1024:.1f} MiB anonymous, "
          f"{idle['file_kib'] / 1024:.1f} MiB mapped files (the program and its libraries; "
          f"{idle['sim_lib_kib'] / 1024:.1f} MiB of them the simulated chip's codecs)")
    for label, reading in (("", idle), ("base build ", base)):
        if reading and "by_mapping_kib" in reading:
            biggest = ", ".join(f"{key} {kib / 1024:.2f}"
                                for key, kib in list(reading["by_mapping_kib"].items())[:14])
            print(f"  {label}idle resident MiB by mapping: {biggest}")
    top = ", ".join(f"{n} {ms:.2f}" for n, ms in idle["thread_cpu_ms_per_s"].items())
    print(f"  idle CPU by thread, ms/s: {top}")
    if smoke:
        return
    rss = idle["rss_kib"] / 1024
    print(f"  {'met   ' if rss <= TARGET_IDLE_RSS_MIB else 'MISSED'} idle resident memory "
          f"{rss:.1f} MiB (target <= {TARGET_IDLE_RSS_MIB} MiB)")
    print(f"  {'met   ' if own_ms <= TARGET_IDLE_OWN_CPU_MS else 'MISSED'} idle CPU of the "
          f"daemon's own threads {own_ms:.2f} ms/s (target <= {TARGET_IDLE_OWN_CPU_MS:g} ms/s)")
    # A wake-up rate alone cannot tell a poll from work (audio frames, detection results):
    # these are the threads to read the code of.
    busy_threads = idle["busy_threads"]
    print(f"  info   threads waking more than {IDLE_WAKEUPS_PER_S:g}/s when idle, besides the "
          f"simulated chip's: {', '.join(busy_threads) or 'none'}")


def frame_rate(r):
    if not r or not r.get("ok") or r.get("window_s", 0) <= 0:
        return None
    return r["fragments"] / (r["viewers"] * r["window_s"])


def print_live(live, args, smoke):
    print(f"Live view of {LIVE_PATH} over WebSocket beside hovar's RTSP over TCP and the TCP "
          f"batched floor; {args.seconds:g} s per run")
    if "unavailable" in live:
        print(f"  n/a: {live['unavailable'].splitlines()[0]}")
        return
    print("| N | live fixed ms/s (simulated chip) | live ms/s per added viewer | live ms/viewer-s | "
          "per viewer-s x hovar RTSP/TCP | per added viewer x hovar RTSP/TCP | "
          "per viewer-s x TCP floor | fragments lost | first fragment max ms | "
          "KiB per extra viewer |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    lines = []
    for n_text, cell in sorted(live["cells"].items(), key=lambda kv: int(kv[0])):
        n = int(n_text)
        r = cell.get("live", {})
        if rf.cpu_ms(r) is None:
            print(f"| {n} | failed: {'; '.join(map(str, r.get('errors', [])))[:80]} |")
            continue
        runs = rf.runs_of(r)
        rtsp, floor = cell.get("hovar"), cell.get(rf.FLOOR)
        growth = [(x["rss_kib"] - x["rss_one_kib"]) / (n - 1) for x in runs if n > 1]
        sim = rf.span([rf.fixed_ms(x, "one_aside_cpu_s") for x in runs], ".2f")
        first = max(x["first_fragment_ms"]["max"] for x in runs)
        lost = sum(x["lost"] for x in runs)
        vs_rtsp = rf.ratio_range(r, rtsp, rf.cpu_ms)
        vs_floor = rf.ratio_range(r, floor, rf.cpu_ms)
        print(f"| {n} | {rf.span([rf.fixed_ms(x) for x in runs], '.2f')} ({sim}) | "
              f"{rf.span([rf.slope_ms(x) for x in runs], '.3f')} | "
              f"{rf.span([rf.cpu_ms(x) for x in runs], '.3f')} | "
              f"{rf.ratio_text(r, rtsp, rf.cpu_ms)} | {rf.ratio_text(r, rtsp, rf.slope_ms)} | "
              f"{rf.ratio_text(r, floor, rf.cpu_ms)} | {lost} | {first:.0f} | "
              f"{rf.span(growth, '.0f')} |")
        if smoke or n < 10:
            continue
        for rr, limit, label in ((vs_rtsp, TARGET_LIVE_VS_RTSP, "hovar RTSP/TCP"),
                                 (vs_floor, TARGET_LIVE_VS_FLOOR, "TCP floor")):
            if rr:
                lines.append(f"{'met   ' if rr[1] <= limit else 'MISSED'} N={n}: CPU per "
                             f"viewer-second {rf.span(rr, '.2f')} x {label} (target <= {limit:g})")
        inits = min(x["init_first"] for x in runs)
        ok = lost == 0 and inits == n
        lines.append(f"{'met   ' if ok else 'MISSED'} N={n}: {lost} fragments lost, "
                     f"{inits}/{n} viewers got the initialisation segment first")
        lines.append(f"{'met   ' if 0 <= first <= rf.TARGET_JOIN_MS else 'MISSED'} N={n}: first "
                     f"fragment {first:.0f} ms after the nonce at most (target <= one GOP, "
                     f"{rf.TARGET_JOIN_MS:.0f} ms)")
        if growth:
            lines.append(f"{'met   ' if max(growth) <= TARGET_LIVE_KIB_PER_VIEWER else 'MISSED'} "
                         f"N={n}: {rf.span(growth, '.0f')} KiB per extra viewer (target <= "
                         f"{TARGET_LIVE_KIB_PER_VIEWER})")
    alone, beside = live.get("alone", {}), live.get("beside_stalled", {})
    a, b = frame_rate(alone), frame_rate(beside)
    if a and b:
        change = 100 * (b - a) / a
        print(f"  {STALL_VIEWERS} viewers: {a:.2f} fragments per viewer-second alone, {b:.2f} beside "
              f"one that stops reading ({change:+.1f} %); that one dropped: "
              f"{'yes' if beside.get('stalled_dropped') else 'no'}")
        if not smoke:
            lines.append(f"{'met   ' if abs(change) <= 5 else 'MISSED'} a viewer that stops reading: "
                         f"the others' fragment rate {change:+.1f} % (target within 5 %)")
            lines.append(f"{'met   ' if beside.get('stalled_dropped') else 'MISSED'} it is dropped "
                         f"within {args.seconds + STALL_EXTRA_S:g} s")
    br = live.get("browser", {})
    if "unavailable" in br:
        print(f"  Chromium: n/a ({br['unavailable'].splitlines()[0]})")
    elif br:
        frames = br.get("frames", [])
        print(f"  Chromium beside {br.get('load', {}).get('playing', 0)} counting viewers: "
              f"totalVideoFrames {', '.join(map(str, frames[::4]))}"
              + (f"; errors: {'; '.join(br['errors'])}" if br.get("errors") else "; no error"))
        lines.append(f"{'met   ' if br.get('ok') else 'MISSED'} Chromium: frames keep rising, "
                     f"no MediaSource or SourceBuffer error")
    for l in lines:
        print("  " + l)


def print_report(saved, args):
    print(f"{saved['network']}")
    if "live" in saved:
        print_live(saved["live"], args, args.smoke)
    if "record" in saved:
        print_record(saved["record"], args, args.smoke)
    if "footprint" in saved:
        print_footprint(saved["footprint"], args.smoke)


# ---------------------------------------------------------------- main


def parse_args(argv):
    p = argparse.ArgumentParser(description="recording and footprint benchmark",
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=__doc__)
    p.add_argument("--build-dir", type=pathlib.Path, default=REPO / "build")
    p.add_argument("--base-build", type=pathlib.Path,
                   help="another build whose idle footprint is measured beside this one's")
    p.add_argument("--parts", default="live,record,footprint")
    p.add_argument("--viewers", default="10,25,50",
                   help="live-view viewers per run (after a window with one alone)")
    p.add_argument("--repeat", type=int, default=1, help="live-view runs per N")
    p.add_argument("--clients", type=int, default=25)
    p.add_argument("--transport", default="tcp", choices=("tcp", "udp"))
    p.add_argument("--seconds", type=float, default=30.0,
                   help="measuring window per phase (at least 20 s to judge a figure)")
    p.add_argument("--slow-ms", type=int, default=2000, help="the slow card's wait per write")
    p.add_argument("--stall-seconds", type=float, default=45.0,
                   help="how long the card takes no write at all (its queue holds about 32 s)")
    p.add_argument("--footprint-seconds", type=float, default=60.0)
    p.add_argument("--join-timeout", type=float, default=6.0)
    p.add_argument("--settle", type=float, default=1.0)
    p.add_argument("--work", type=pathlib.Path)
    p.add_argument("--json", type=pathlib.Path)
    p.add_argument("--report", type=pathlib.Path,
                   help="measure nothing: print the tables of a file written by --json")
    p.add_argument("--smoke", action="store_true")
    args = p.parse_args(argv)
    if args.smoke:
        args.clients, args.seconds, args.slow_ms, args.footprint_seconds = 2, 3.0, 200, 3.0
        args.stall_seconds = 0
        args.viewers, args.repeat = "2", 1
        args.join_timeout = 10.0
    args.build_dir = args.build_dir.resolve()
    if args.base_build:
        args.base_build = args.base_build.resolve()
    args.parts = [x for x in args.parts.split(",") if x]
    args.viewers = [int(x) for x in args.viewers.split(",") if x]
    for part in args.parts:
        if part not in ("live", "record", "footprint"):
            p.error(f"unknown part {part}")
    return args


def main(argv):
    args = parse_args(argv)
    if args.report:
        print_report(json.loads(args.report.read_text()), args)
        return 0
    if os.geteuid() != 0:
        # The card's kernel events and the daemon's factory ports need root.
        log("needs root")
        return 77 if args.smoke else 2
    network = rf.enter_private_network(argv)
    for exe in (args.build_dir / "bench" / "rtsp-fanout-receiver", args.build_dir / "src" / "hovar"):
        if not os.access(exe, os.X_OK):
            log(f"{exe} is missing; build first")
            return 77 if args.smoke else 2
    for tool in ("ffmpeg", "sfdisk", "mkfs.fat"):
        if not shutil.which(tool, path="/usr/sbin:/usr/bin:/sbin:/bin"):
            log(f"{tool} is missing (scripts/install-deps installs it)")
            return 77 if args.smoke else 2
    work = (args.work or args.build_dir / "bench" / "daemon_jobs").resolve()
    work.mkdir(parents=True, exist_ok=True)
    fixtures = args.build_dir / "bench" / "rtsp_fanout"
    fixtures.mkdir(parents=True, exist_ok=True)
    # GStreamer's long file is left alone: a fan-out run may be playing it.
    replay, main_fixture, long_fixture = rf.make_fixtures(fixtures, None)
    servers = rf.Servers(argparse.Namespace(build_dir=args.build_dir), work, replay, main_fixture,
                         long_fixture, rf.Ports(network.startswith("private")))
    saved = {"network": f"{network}; 1080p{rf.FPS} H.264 fixture replayed by the simulated encoder"}
    if "live" in args.parts:
        saved["live"] = live_part(args, servers, work)
    if "record" in args.parts:
        saved["record"] = record_part(args, servers)
    if "footprint" in args.parts:
        saved["footprint"] = footprint_part(args, servers, work)
    print_report(saved, args)
    if args.json:
        args.json.write_text(json.dumps(saved, indent=1))
    if args.smoke:
        rec, fp = saved.get("record", {}), saved.get("footprint", {})
        failed = [k for k in ("fast", "slow") if not rec.get(k, {}).get("ok")]
        failed += [f"live N={n}" for n, cell in saved.get("live", {}).get("cells", {}).items()
                   if not cell.get("live", {}).get("ok")]
        failed += ["footprint idle"] if "idle" not in fp else []
        failed += ["daemon exited"] if rec.get("alive") is False else []
        if failed:
            log("smoke run failed: " + ", ".join(failed))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
