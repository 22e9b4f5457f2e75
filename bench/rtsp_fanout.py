#!/usr/bin/python3
"""RTSP fan-out benchmark: hovar against the GStreamer RTSP server and two floor senders.

usage: bench/rtsp_fanout.py [--build-dir DIR] [--clients 10,25,50] [--transports udp,tcp]
                            [--seconds 20] [--repeat 1]
                            [--servers hovar,gstreamer,floor-send,floor-batch]
                            [--base-build DIR --servers hovar-base,hovar,...]
                            [--decode-check hovar] [--json FILE] [--markdown] [--smoke]
       bench/rtsp_fanout.py --report FILE [--markdown]

Every server serves the same fixture, a 1080p25 H.264 stream of about 4 Mbit/s with a key frame
every 50 pictures (made with ffmpeg and libx264 on first use and kept under the build folder).
hovar runs on a fresh sandbox board with the simulated encoder replaying that fixture. For each
transport, number of clients and server, a fresh server process is started and one
rtsp-fanout-receiver process plays all sessions and reads the server's CPU time (each thread's
time on the CPU in nanoseconds, from /proc/PID/task/*/schedstat) and memory over two windows of
--seconds: one client alone, then all N. The first gives the server's fixed cost (CPU a second
with the stream flowing to one client), the two together the cost of each added client (the
slope between 1 and N), the second the CPU per client-second; hovar's own threads and the
simulated chip's are shown apart. Ratios are taken run by run against the GStreamer server and
the batched floor at the same N and transport (a range over --repeat runs), beside packets and
losses, join times and resident memory. A separate
check plays the stream with real clients (ffmpeg and gst-launch) while the receiver loads the
server, to show that it stays decodable.

As root the whole run happens in a private network namespace (its own loopback, nothing else);
otherwise on this machine's loopback with free ports. Only 127.0.0.1 is ever used.

--base-build DIR: another build of the daemon (say, before a change) is the server "hovar-base",
measured in the same rounds as "hovar", so that a change is judged side by side on the same load.

--smoke: 2 clients (one alone, then both) for 4 s each against hovar, GStreamer and the batched
floor over both transports, no decode check; fails only when a server that should stream does
not (no figure is judged).
"""
import argparse
import json
import os
import pathlib
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
BENCH = pathlib.Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3"

SERVERS = ("hovar-base", "hovar", "gstreamer", "floor-send", "floor-batch")
LABELS = {
    "hovar-base": "hovar, base build",
    "hovar": "hovar",
    "gstreamer": "GStreamer",
    "floor-send": "floor, send/pkt",
    "floor-batch": "floor, batched",
}
COMPARATOR = "gstreamer"
FLOOR = "floor-batch"

# The fixture: what the daemon's main stream is set to (1080p, 25 fps, a key frame every two
# seconds), at the bit rate the benchmark is about. Two GOPs looped: enough for steady packet
# sizes, small enough that the replaying encoder's copy does not swell the daemon's memory.
FPS = 25
GOP = 50
FIXTURE_FRAMES = 2 * GOP
MAIN = {"size": "1920x1080", "kbps": 4000}
SUB = {"size": "640x360", "kbps": 512}  # the factory board's second stream; replayed too
X264_PARAMS = f"bframes=0:slices=1:repeat-headers=1:keyint={GOP}:min-keyint={GOP}:scenecut=0"

# Targets at 25 and 50 clients, per transport: the cost of each added client against the
# GStreamer server's, and at 25 the whole CPU per client-second.
TARGET_NS = (25, 50)
TARGET_SLOPE_VS_COMPARATOR = 0.5
TARGET_TOTAL_VS_COMPARATOR = 0.6
TARGET_TOTAL_AT = 25
TARGET_VS_FLOOR = 2.0
TARGET_RSS_PER_CLIENT_KIB = 256
TARGET_IDLE_RSS_KIB = 20 * 1024
TARGET_JOIN_MS = GOP * 1000 / FPS

SIM_THREADS = "mi-"  # name prefix of the simulated SDK's threads
SERVER_START_TIMEOUT = 30.0
STOP_TIMEOUT = 10.0
HOVAR_IDLE_SETTLE = 3.0  # services finish starting before idle memory is read
OTHER_IDLE_SETTLE = 0.5

# The real clients of the decode check: how long each plays, and under how much counting load.
DECODE_FRAMES = 200
DECODE_SECONDS = 12.0
DECODE_LOAD_PER_TRANSPORT = 24


def log(text):
    print(text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- network and processes


def enter_private_network(argv):
    """As root, re-runs the running script in a network namespace of its own; returns how it
    runs."""
    if os.environ.get("HOVAR_BENCH_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return "private network namespace"
    if os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip"):
        if subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode == 0:
            env = dict(os.environ, HOVAR_BENCH_NETNS="1")
            sys.stdout.flush()
            os.execvpe("unshare", ["unshare", "--net", "--", PYTHON, str(pathlib.Path(sys.argv[0]).resolve()), *argv], env)
    return "this machine's loopback"


class Ports:
    """Hands out a port per server start: fixed ones in a private namespace, else free ones."""

    def __init__(self, private):
        self.private = private
        self.next = 18554

    def take(self):
        if self.private:
            self.next += 1
            return self.next
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]


def alive(proc):
    return proc.poll() is None


def stop(proc):
    if proc is None or not alive(proc):
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(STOP_TIMEOUT)
    except subprocess.TimeoutExpired:
        name = os.path.basename(str(proc.args[0] if isinstance(proc.args, (list, tuple)) else proc.args))
        log(f"rtsp_fanout: {name} (pid {proc.pid}) did not stop within {STOP_TIMEOUT:.0f} s; "
            "killing it")
        proc.kill()
        proc.wait()


def wait_listening(port, proc, timeout, own_network=False):
    """own_network: proc has a network namespace of its own, so its listening sockets are read
    from its /proc tables instead of connected to."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not alive(proc):
            return False
        if own_network:
            if listens_in(proc.pid, port):
                return True
            time.sleep(0.1)
            continue
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def listens_in(pid, port):
    """Whether a TCP socket listens on port in pid's network namespace."""
    for table in ("tcp", "tcp6"):
        try:
            lines = pathlib.Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) > 3 and fields[3] == "0A" and fields[1].endswith(f":{port:04X}"):
                return True
    return False


def tail(path, lines=8):
    try:
        return "\n".join(pathlib.Path(path).read_text(errors="replace").splitlines()[-lines:])
    except OSError:
        return ""


# ---------------------------------------------------------------- fixtures


def make_fixture(path, size, kbps, frames):
    stamp = path.with_suffix(path.suffix + ".params")
    params = f"{size} {kbps} {frames} {FPS} {X264_PARAMS}"
    if path.exists() and stamp.exists() and stamp.read_text() == params:
        return
    if not shutil.which("ffmpeg"):
        raise SystemExit("rtsp_fanout: ffmpeg is missing (scripts/install-deps installs it)")
    log(f"rtsp_fanout: making the fixture {path.name} ({size}, {kbps} kbit/s, {frames} pictures)")
    # A moving test picture with light noise, so that every picture costs bits as a camera's do.
    # The SEI with the encoder's settings is left out: parameter sets, then one slice per picture.
    subprocess.run(
        ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
         "-f", "lavfi", "-i", f"testsrc2=size={size}:rate={FPS},noise=alls=6:allf=t",
         "-frames:v", str(frames), "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "main",
         "-b:v", f"{kbps}k", "-maxrate", f"{kbps}k", "-bufsize", f"{kbps}k",
         "-x264-params", X264_PARAMS, "-bsf:v", "filter_units=remove_types=6",
         "-f", "h264", str(path)],
        check=True)
    stamp.write_text(params)


def make_fixtures(work, seconds_needed):
    """The replayed fixtures, and for seconds_needed (when given) GStreamer's long file."""
    replay = work / "replay"
    replay.mkdir(parents=True, exist_ok=True)
    main = replay / f"h264_{MAIN['size']}.h264"
    make_fixture(main, MAIN["size"], MAIN["kbps"], FIXTURE_FRAMES)
    make_fixture(replay / f"h264_{SUB['size']}.h264", SUB["size"], SUB["kbps"], FIXTURE_FRAMES)
    if seconds_needed is None:
        return replay, main, None
    # The GStreamer pipeline plays its file once: the same pictures, repeated for long enough.
    repeats = int(seconds_needed * FPS / FIXTURE_FRAMES) + 1
    long = work / f"gst_{repeats}x.h264"
    if not long.exists() or long.stat().st_mtime < main.stat().st_mtime:
        for old in work.glob("gst_*x.h264"):
            old.unlink()
        data = main.read_bytes()
        with open(long, "wb") as out:
            for _ in range(repeats):
                out.write(data)
    return replay, main, long


# ---------------------------------------------------------------- servers


class Started:
    def __init__(self, proc, port, path="/main", note="", board=None):
        self.proc = proc
        self.port = port
        self.url = f"rtsp://127.0.0.1:{port}{path}"
        self.note = note
        self.board = board


class Unavailable(Exception):
    pass


class Servers:
    def __init__(self, args, work, replay, main_fixture, long_fixture, ports):
        self.args = args
        self.build = args.build_dir
        self.work = work
        self.replay = replay
        self.main_fixture = main_fixture
        self.long_fixture = long_fixture
        self.ports = ports
        self.hovar = self.build / "src" / "hovar"
        self.board_maker = self.build / "sim" / "board" / "hovar-board"
        self.base = getattr(args, "base_build", None)
        self.floor = self.build / "bench" / "rtsp-fanout-floor"
        self.boards = 0

    def why_unavailable(self, name):
        if name == "hovar-base" and not self.base:
            return "no --base-build given"
        if name == "hovar-base":
            for exe in (self.base / "src" / "hovar", self.base / "sim" / "board" / "hovar-board"):
                if not os.access(exe, os.X_OK):
                    return f"{exe} is not built"
        elif name == "hovar":
            for exe in (self.hovar, self.board_maker):
                if not os.access(exe, os.X_OK):
                    return f"{exe} is not built"
        elif name == "gstreamer":
            probe = subprocess.run(
                [PYTHON, "-c", "import gi; gi.require_version('GstRtspServer', '1.0'); "
                 "from gi.repository import GstRtspServer"], capture_output=True)
            if probe.returncode != 0:
                return "python3-gi or gir1.2-gst-rtsp-server-1.0 is not installed"
        elif not os.access(self.floor, os.X_OK):
            return f"{self.floor} is not built"
        return None

    def start(self, name):
        port = self.ports.take()
        if name == "hovar":
            return self.start_hovar(port)
        if name == "hovar-base":
            return self.start_hovar(port, build=self.base)
        logfile = open(self.work / f"{name}.log", "ab")
        if name == "gstreamer":
            cmd = [PYTHON, str(BENCH / "rtsp_fanout_gst.py"), "--fixture", str(self.long_fixture),
                   "--port", str(port)]
        else:
            cmd = [str(self.floor), "--fixture", str(self.main_fixture), "--port", str(port),
                   "--mode", "send" if name == "floor-send" else "batch"]
        proc = subprocess.Popen(cmd, stdout=logfile, stderr=logfile, stdin=subprocess.DEVNULL)
        logfile.close()
        if not wait_listening(port, proc, SERVER_START_TIMEOUT):
            stop(proc)
            raise Unavailable(f"{name} did not listen on port {port}: "
                              f"{tail(self.work / f'{name}.log', 3)}")
        time.sleep(OTHER_IDLE_SETTLE)
        return Started(proc, port)

    def start_hovar(self, port, user_config=None, rtsp_port=True, build=None, own_network=False):
        """A fresh board; user_config (a dict of sections) goes to its user settings, and
        rtsp_port=False keeps the factory RTSP port. build: another build's daemon and board.
        own_network: the daemon gets a network namespace of its own (only its loopback), so that
        two daemons at once each hold all their factory ports; no client can reach it."""
        hovar, board_maker = self.hovar, self.board_maker
        if build:
            hovar, board_maker = build / "src" / "hovar", build / "sim" / "board" / "hovar-board"
        self.boards += 1
        board = self.work / f"board-{self.boards}"
        if board.exists():
            shutil.rmtree(board)
        made = subprocess.run([str(board_maker), str(board)], capture_output=True, text=True)
        if made.returncode != 0:
            raise Unavailable(f"hovar-board failed: {made.stderr.strip()}")
        # The factory file is read-only on a device; on this sandbox it only moves the RTSP port.
        config = board / "zorva" / "config.json"
        tree = json.loads(config.read_text())
        if rtsp_port:
            tree.setdefault("streamd", {})["port_rtsp"] = port
            config.chmod(0o644)
            config.write_text(json.dumps(tree, indent=1) + "\n")
            config.chmod(0o444)
        else:
            port = tree["streamd"]["port_rtsp"]
        if user_config:
            user = {section: {**tree.get(section, {}), **values}
                    for section, values in user_config.items()}
            (board / "user_data" / "config.json").write_text(json.dumps(user, indent=1) + "\n")
        # The simulated encoders replay the fixtures instead of encoding their synthetic scene.
        scene = board / "run" / "mi-sim" / "scene.json"
        scene.parent.mkdir(parents=True, exist_ok=True)
        scene.write_text(json.dumps({"replay_dir": str(self.replay)}) + "\n")
        logpath = board / "hovar.log"
        cmd = [str(hovar)]
        if own_network:
            # unshare and the shell exec in turn, so the process is the daemon's.
            cmd = ["unshare", "--net", "--", "/bin/sh", "-c", 'ip link set lo up && exec "$0"', *cmd]
        with open(logpath, "wb") as logfile:
            proc = subprocess.Popen(
                cmd, cwd=board, stdin=subprocess.DEVNULL, stdout=logfile,
                stderr=subprocess.STDOUT,
                env={"HOVAR_ROOT": str(board), "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
        if not wait_listening(port, proc, SERVER_START_TIMEOUT, own_network):
            state = "exited" if not alive(proc) else "is running"
            stop(proc)
            raise Unavailable(f"hovar {state} but does not listen on RTSP port {port}; "
                              f"last log lines:\n{tail(logpath)}")
        time.sleep(HOVAR_IDLE_SETTLE)
        errors = replay_errors(board)
        note = f"replay: {errors}" if errors else ""
        return Started(proc, port, note=note, board=board)


def replay_errors(board):
    """What the simulated SDK says went wrong with replaying, from its state file."""
    try:
        state = json.loads((board / "run" / "mi-sim" / "state.json").read_text())
    except (OSError, ValueError):
        return ""
    errors = [e for e in state.get("errors", []) if "replay" in str(e)]
    return "; ".join(str(e) for e in errors[:3])


# ---------------------------------------------------------------- one measurement


def run_receiver(args, started, clients, transport, seconds, aside="", one_seconds=None):
    """The receiver's figures; the one-client window lasts `seconds` too unless one_seconds
    says otherwise (0: none)."""
    one_seconds = seconds if one_seconds is None else one_seconds
    receiver = args.build_dir / "bench" / "rtsp-fanout-receiver"
    cmd = [str(receiver), "--url", started.url, "--clients", str(clients), "--transport", transport,
           "--seconds", str(seconds), "--server-pid", str(started.proc.pid),
           "--join-timeout", str(args.join_timeout), "--settle", str(args.settle),
           "--idle-seconds", str(args.idle_seconds), "--one-seconds", str(one_seconds)]
    if aside:
        cmd += ["--threads-aside", aside]
    budget = args.idle_seconds + 2 * (args.join_timeout + 5) + 2 * args.settle + one_seconds + seconds + 30
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=budget)
    except subprocess.TimeoutExpired:
        return {"ok": False, "errors": [f"receiver did not finish within {budget:.0f} s"]}
    try:
        result = json.loads(done.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        return {"ok": False, "errors": [f"receiver failed: {done.stderr.strip()[-400:]}"]}
    if done.stderr.strip():
        result.setdefault("errors", []).extend(done.stderr.strip().splitlines()[:5])
    return result


def measure(args, servers, name, clients, transport):
    try:
        started = servers.start(name)
    except Unavailable as e:
        return {"ok": False, "unavailable": str(e)}
    try:
        # The simulated chip's own threads run inside the daemon; on a board that work is the
        # chip's. Their share is shown beside the total, which stays the figure judged.
        result = run_receiver(args, started, clients, transport, args.seconds,
                              SIM_THREADS if name.startswith("hovar") else "")
        if not alive(started.proc):
            result["ok"] = False
            result.setdefault("errors", []).append("the server exited during the run")
        if started.note:
            result["note"] = started.note
        return result
    finally:
        stop(started.proc)


def median_run(runs):
    """The run with the median CPU figure, every run kept beside it under "runs"; a failed run
    stands for the cell."""
    for r in runs:
        if cpu_ms(r) is None:
            return r
    chosen = dict(sorted(runs, key=cpu_ms)[len(runs) // 2])
    chosen["runs"] = runs
    return chosen


def runs_of(r):
    return [] if not r else r.get("runs", [r])


def cpu_ms(r):
    """Server CPU per client-second, in ms."""
    if not r or not r.get("ok") or r.get("playing", 0) == 0 or r.get("window_s", 0) <= 0:
        return None
    return 1000.0 * r["server_cpu_s"] / (r["playing"] * r["window_s"])


def aside_ms(r):
    """The part of cpu_ms spent in the simulated chip's threads."""
    if cpu_ms(r) is None or "threads_aside_cpu_s" not in r or r["threads_aside_cpu_s"] <= 0:
        return None
    return 1000.0 * r["threads_aside_cpu_s"] / (r["playing"] * r["window_s"])


def fixed_ms(r, key="server_one_cpu_s"):
    """The fixed cost: CPU a second, in ms, with the stream flowing to one client (with
    key="one_aside_cpu_s", the simulated chip's part of it)."""
    if cpu_ms(r) is None or r.get("one_window_s", 0) <= 0 or r.get(key, -1) < 0:
        return None
    return 1000.0 * r[key] / r["one_window_s"]


def slope_ms(r):
    """The cost of each added client: CPU a second, in ms, from 1 to N clients."""
    fixed = fixed_ms(r)
    if fixed is None or r["playing"] < 2:
        return None
    return (1000.0 * r["server_cpu_s"] / r["window_s"] - fixed) / (r["playing"] - 1)


def ratio_range(r, ref, figure):
    """figure(run) / figure(reference run) for each repetition, paired in order; (min, max)."""
    ratios = []
    for a, b in zip(runs_of(r), runs_of(ref)):
        x, y = figure(a), figure(b)
        if x is not None and y:
            ratios.append(x / y)
    return (min(ratios), max(ratios)) if ratios else None


def span(values, spec):
    """A range "a–b" of the figures (one figure alone when they agree to the shown digits)."""
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    lo, hi = format(min(values), spec), format(max(values), spec)
    return lo if lo == hi else f"{lo}–{hi}"


def growth_kib(r):
    if not r or not r.get("ok") or r["clients"] < 2 or r["rss_one_kib"] < 0:
        return None
    return (r["rss_kib"] - r["rss_one_kib"]) / (r["clients"] - 1)


# ---------------------------------------------------------------- decode check


def real_clients(url):
    # The progress lines in the log tell when the first picture was decoded, so what the decoder
    # says before it (a client joining mid-GOP meets slices before any parameter set) stays apart
    # from what it says once it decodes. Cheap on purpose: a client that falls behind overflows
    # its UDP socket and reports the server's packets as lost.
    ff = lambda t: ["ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-loglevel", "level+info",
                    "-progress", "pipe:2", "-stats_period", "0.2", "-rtsp_transport", t, "-i", url,
                    "-frames:v", str(DECODE_FRAMES), "-fps_mode", "passthrough", "-f", "null", "-"]
    gst = lambda t: ["gst-launch-1.0", "-e", "-v", "rtspsrc", f"location={url}", f"protocols={t}",
                     "latency=200", "!", "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!",
                     "fakesink", "silent=false"]
    clients = []
    if shutil.which("ffmpeg"):
        clients += [("ffmpeg udp", ff("udp")), ("ffmpeg tcp", ff("tcp"))]
    if shutil.which("gst-launch-1.0"):
        clients += [("gst-launch udp", gst("udp")), ("gst-launch tcp", gst("tcp"))]
    return clients


def judge_client(name, proc, out, err):
    lines = [l for l in err.splitlines() if l.strip()]
    if name.startswith("ffmpeg"):
        progress = [(i, int(l[6:])) for i, l in enumerate(lines)
                    if l.startswith("frame=") and l[6:].strip().isdigit()]
        frames = progress[-1][1] if progress else 0
        first = next((i for i, n in progress if n > 0), len(lines))
        # Before the first picture the H.264 decoder may only complain about the slices it
        # cannot decode yet; any other warning or error counts wherever it appears.
        problems = [l for i, l in enumerate(lines)
                    if ("[error]" in l or "[warning]" in l or "[fatal]" in l)
                    and not (i < first and "[h264 @" in l)]
        ok = proc.returncode == 0 and frames >= DECODE_FRAMES and not problems
    else:
        frames = sum(1 for l in out.splitlines() if "fakesink0" in l and "chain" in l)
        problems = [l for l in lines if "ERROR" in l or "WARN" in l]
        problems += [l for l in out.splitlines() if l.startswith(("ERROR", "WARNING"))]
        ok = frames >= DECODE_FRAMES and not problems
    return {"client": name, "ok": ok, "frames": frames, "problems": problems[:4]}


def decode_check(args, servers, name):
    try:
        started = servers.start(name)
    except Unavailable as e:
        return {"server": name, "ok": False, "unavailable": str(e)}
    load_seconds = DECODE_SECONDS + 8
    receiver = args.build_dir / "bench" / "rtsp-fanout-receiver"
    loads = []
    try:
        for transport in ("udp", "tcp"):
            loads.append(subprocess.Popen(
                [str(receiver), "--url", started.url, "--clients", str(DECODE_LOAD_PER_TRANSPORT),
                 "--transport", transport, "--seconds", str(load_seconds), "--server-pid",
                 str(started.proc.pid), "--join-timeout", str(args.join_timeout), "--settle", "0",
                 "--idle-seconds", "0"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        time.sleep(args.join_timeout)  # the load plays before the real clients come
        env = dict(os.environ, GST_DEBUG="*:1,libav:2", GST_DEBUG_NO_COLOR="1")
        procs = []
        for cname, cmd in real_clients(started.url):
            procs.append((cname, subprocess.Popen(cmd, stdout=subprocess.PIPE,
                                                  stderr=subprocess.PIPE, text=True, env=env)))
        time.sleep(DECODE_SECONDS)
        results = []
        for cname, proc in procs:
            if cname.startswith("gst") and alive(proc):
                proc.send_signal(signal.SIGINT)  # -e: an end of stream, then a clean exit
            try:
                out, err = proc.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                out, err = proc.communicate()
                err += f"\n(killed: still running {DECODE_SECONDS + 10:.0f} s after start)"
            # Kept for a look at what a failing client said, in order.
            (servers.work / f"decode-{cname.replace(' ', '-')}.log").write_text(err)
            results.append(judge_client(cname, proc, out, err))
        load_results = []
        for p in loads:
            out, err = p.communicate(timeout=load_seconds + 60)
            try:
                load_results.append(json.loads(out.strip().splitlines()[-1]))
            except (IndexError, ValueError):
                load_results.append({"ok": False, "errors": [err.strip()[-300:]]})
        return {"server": name, "ok": all(r["ok"] for r in results) and bool(results),
                "clients": results, "load": load_results}
    finally:
        for p in loads:
            if alive(p):
                p.kill()
                p.wait()
        stop(started.proc)


# ---------------------------------------------------------------- report


def fmt(v, spec, none="-"):
    return none if v is None else format(v, spec)


def ratio_text(r, ref, figure):
    rr = ratio_range(r, ref, figure)
    return "-" if rr is None else span(rr, ".2f")


def table_rows(results, transports, clients, servers):
    rows = []
    for transport in transports:
        for n in clients:
            cell = results.get(transport, {}).get(str(n), {})
            comparator, floor = cell.get(COMPARATOR), cell.get(FLOOR)
            for name in servers:
                r = cell.get(name)
                if r is None:
                    continue
                c = cpu_ms(r)
                if c is None:
                    why = r.get("unavailable") or "; ".join(map(str, r.get("errors", [])))
                    rows.append([transport, str(n), LABELS[name], "n/a"] + [""] * (len(HEADERS) - 5)
                                + [why.splitlines()[0][:70] if why else "failed"])
                    continue
                runs = runs_of(r)
                pkts = r["packets"] / (r["playing"] * r["window_s"])
                g = growth_kib(r)
                fixed = span([fixed_ms(x) for x in runs], ".2f")
                if any(fixed_ms(x, "one_aside_cpu_s") for x in runs):
                    fixed += " (" + span([fixed_ms(x, "one_aside_cpu_s") for x in runs], ".2f") + ")"
                rows.append([
                    transport, str(n), LABELS[name], fixed,
                    span([slope_ms(x) for x in runs], ".3f"),
                    span([cpu_ms(x) for x in runs], ".3f"),
                    ratio_text(r, comparator, slope_ms), ratio_text(r, comparator, cpu_ms),
                    ratio_text(r, floor, cpu_ms),
                    f"{pkts:.0f}", str(sum(x["lost"] for x in runs)),
                    fmt(max(x["join_ms"]["max"] for x in runs), ".0f"),
                    f"{r['rss_idle_kib'] / 1024:.1f} / {r['rss_kib'] / 1024:.1f}",
                    fmt(g, ".0f"),
                    "; ".join(x for x in (r.get("note", ""), f"simulated chip {aside_ms(r):.3f} ms/client-s"
                                          if aside_ms(r) is not None else "") if x)])
    return rows


HEADERS = ["transport", "N", "server", "fixed ms/s (simulated chip)", "ms/s per added client",
           "ms/client-s", "per added client x GStreamer", "per client-s x GStreamer",
           "per client-s x floor", "pkts/client-s", "lost", "join max ms", "RSS MiB idle / at N",
           "KiB per extra client", "note"]


def print_table(rows, markdown):
    if markdown:
        print("| " + " | ".join(HEADERS[:-1]) + " |")
        print("|" + "|".join("---" for _ in HEADERS[:-1]) + "|")
        for r in rows:
            print("| " + " | ".join(r[:-1]) + " |")
        return
    widths = [max(len(h), *(len(r[i]) for r in rows)) if rows else len(h)
              for i, h in enumerate(HEADERS)]
    print("  ".join(h.ljust(w) for h, w in zip(HEADERS, widths)).rstrip())
    for r in rows:
        print("  ".join(v.ljust(w) for v, w in zip(r, widths)).rstrip())


def judge_targets(results, transports, checks):
    """What hovar meets and misses; lines of text."""
    lines = []
    idle = []
    idle_cpu = []
    for transport in transports:
        for n_text, cell in sorted(results.get(transport, {}).items(), key=lambda kv: int(kv[0])):
            n = int(n_text)
            r = cell.get("hovar")
            if r is None:
                continue
            c = cpu_ms(r)
            if c is None:
                lines.append(f"MISSED {transport} N={n}: hovar did not stream "
                             f"({(r.get('unavailable') or '; '.join(map(str, r.get('errors', []))) or 'failed').splitlines()[0]})")
                continue
            if r["rss_idle_kib"] > 0:
                idle.append(r["rss_idle_kib"])
            for x in runs_of(r):
                if x.get("idle_window_s", 0) > 0 and x.get("server_idle_cpu_s", -1) >= 0:
                    idle_cpu.append(1000 * x["server_idle_cpu_s"] / x["idle_window_s"])
            if n in TARGET_NS:
                checks_n = [("per added client", slope_ms, COMPARATOR, TARGET_SLOPE_VS_COMPARATOR),
                            ("per client-s", cpu_ms, FLOOR, TARGET_VS_FLOOR)]
                if n == TARGET_TOTAL_AT:
                    checks_n.append(("per client-s", cpu_ms, COMPARATOR, TARGET_TOTAL_VS_COMPARATOR))
                for what, figure, ref, limit in checks_n:
                    rr = ratio_range(r, cell.get(ref), figure)
                    if rr is None:
                        lines.append(f"?      {transport} N={n}: no {LABELS[ref]} figure to compare with")
                        continue
                    verdict = "met   " if rr[1] <= limit else "MISSED"
                    lines.append(f"{verdict} {transport} N={n}: CPU {what} {span(rr, '.2f')} x "
                                 f"{LABELS[ref]} (target <= {limit})")
                fixed = [fixed_ms(x) for x in runs_of(r)]
                sim = [fixed_ms(x, "one_aside_cpu_s") for x in runs_of(r)]
                if None not in fixed and None not in sim:
                    lines.append(f"info   {transport} N={n}: fixed cost {span(fixed, '.2f')} ms/s, "
                                 f"hovar's own threads {span([f - a for f, a in zip(fixed, sim)], '.2f')}, "
                                 f"the simulated chip's {span(sim, '.2f')}")
                base = cell.get("hovar-base")
                for what, figure in (("per client-s", cpu_ms), ("per added client", slope_ms),
                                     ("fixed cost", fixed_ms)):
                    rr = ratio_range(r, base, figure)
                    if rr is not None:
                        lines.append(f"info   {transport} N={n}: {what} {span(rr, '.2f')} x "
                                     f"{LABELS['hovar-base']}, run by run")
                verdict = "met   " if r["lost"] == 0 else "MISSED"
                lines.append(f"{verdict} {transport} N={n}: {r['lost']} packets lost (target 0)")
            g = growth_kib(r)
            if g is not None:
                verdict = "met   " if g <= TARGET_RSS_PER_CLIENT_KIB else "MISSED"
                lines.append(f"{verdict} {transport} N={n}: {g:.0f} KiB per extra playing client "
                             f"(target <= {TARGET_RSS_PER_CLIENT_KIB})")
            j = r["join_ms"]["max"]
            verdict = "met   " if 0 <= j <= TARGET_JOIN_MS and r["joined"] == r["clients"] else "MISSED"
            lines.append(f"{verdict} {transport} N={n}: join max {j:.0f} ms, {r['joined']}/{r['clients']} "
                         f"joined (target <= {TARGET_JOIN_MS:.0f} ms)")
    if idle_cpu:
        lines.append(f"info   idle CPU {statistics.median(idle_cpu):.1f} ms per second with no client "
                     f"(median of {len(idle_cpu)} starts)")
    if idle:
        m = statistics.median(idle)
        verdict = "met   " if m <= TARGET_IDLE_RSS_KIB else "MISSED"
        lines.append(f"{verdict} idle resident memory {m / 1024:.1f} MiB (median of {len(idle)} starts; "
                     f"target <= {TARGET_IDLE_RSS_KIB / 1024:.0f} MiB)")
    for check in checks:
        if check["server"] != "hovar":
            continue
        if "unavailable" in check:
            lines.append(f"MISSED real clients: hovar unavailable ({check['unavailable'].splitlines()[0]})")
            continue
        for c in check["clients"]:
            verdict = "met   " if c["ok"] else "MISSED"
            extra = f"; {c['problems'][0][:100]}" if c["problems"] else ""
            lines.append(f"{verdict} real client {c['client']}: {c['frames']} frames decoded{extra}")
    return lines


# ---------------------------------------------------------------- main


def parse_args(argv):
    p = argparse.ArgumentParser(description="RTSP fan-out benchmark",
                                formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    p.add_argument("--build-dir", type=pathlib.Path, default=REPO / "build",
                   help="a build of this tree (make build makes build/)")
    p.add_argument("--clients", default="10,25,50",
                   help="N for the second window (the first always has one client)")
    p.add_argument("--transports", default="udp,tcp")
    p.add_argument("--seconds", type=float, default=20.0,
                   help="each measuring window (one client, then N)")
    p.add_argument("--repeat", type=int, default=1,
                   help="runs per cell; the table shows the range of the runs")
    p.add_argument("--servers", default=",".join(s for s in SERVERS if s != "hovar-base"))
    p.add_argument("--base-build", type=pathlib.Path,
                   help="another build of this tree, served as hovar-base beside hovar")
    p.add_argument("--decode-check", default="hovar",
                   help="servers to check with real clients under load ('' for none)")
    p.add_argument("--join-timeout", type=float, default=6.0)
    p.add_argument("--settle", type=float, default=1.0,
                   help="seconds between the last join and the window")
    p.add_argument("--idle-seconds", type=float, default=2.0,
                   help="seconds the server's CPU is read with no client first")
    p.add_argument("--work", type=pathlib.Path, help="fixtures, boards and logs (default: "
                   "BUILD_DIR/bench/rtsp_fanout)")
    p.add_argument("--json", type=pathlib.Path, help="write every figure here too")
    p.add_argument("--markdown", action="store_true", help="print the table in Markdown")
    p.add_argument("--report", type=pathlib.Path,
                   help="measure nothing: print the table of a file written by --json")
    p.add_argument("--smoke", action="store_true")
    args = p.parse_args(argv)
    if args.repeat < 1:
        p.error("--repeat takes 1 or more")
    if args.smoke:
        args.repeat = 1
        # The per-packet floor shares all but its send loop with the batched one.
        args.clients, args.seconds, args.decode_check = "2", 4.0, ""
        args.idle_seconds = 0.5
        args.servers = "hovar,gstreamer,floor-batch"
        args.join_timeout = 10.0  # a loaded 2-core machine: slow, never judged
    args.build_dir = args.build_dir.resolve()
    if args.base_build:
        args.base_build = args.base_build.resolve()
    args.clients = [int(x) for x in args.clients.split(",") if x]
    args.transports = [x for x in args.transports.split(",") if x]
    args.servers = [x for x in args.servers.split(",") if x]
    args.decode_check = [x for x in args.decode_check.split(",") if x]
    for s in args.servers + args.decode_check:
        if s not in SERVERS:
            p.error(f"unknown server {s} (known: {', '.join(SERVERS)})")
    if any(t not in ("udp", "tcp") for t in args.transports):
        p.error("--transports takes udp and tcp")
    return args


def print_report(results, checks, args, network, seconds):
    transports = [t for t in ("udp", "tcp") if t in results]
    clients = sorted({int(n) for t in transports for n in results[t]})
    servers = [s for s in SERVERS if any(s in cell for t in transports for cell in results[t].values())]
    print(f"RTSP fan-out: 1080p{FPS} H.264, about {MAIN['kbps'] / 1000:g} Mbit/s, GOP {GOP}; "
          f"{seconds:g} s window per run; {network}")
    print("CPU: the server's threads' time on the CPU. fixed: ms a second with one client (the "
          "simulated chip's threads' part in brackets); per added client: the slope from 1 to N "
          "clients; per client-s: at N. x GStreamer, x floor: ratios run by run to the GStreamer "
          "server and the batched floor at the same N and transport; ranges over the runs.")
    print_table(table_rows(results, transports, clients, servers), args.markdown)
    for check in checks:
        if "unavailable" in check:
            print(f"real clients against {check['server']}: n/a ({check['unavailable'].splitlines()[0]})")
            continue
        loaded = sum(l.get("playing", 0) for l in check["load"])
        print(f"real clients against {LABELS[check['server']]} with {loaded} counting sessions playing:")
        for c in check["clients"]:
            status = "decoded" if c["ok"] else "FAILED"
            print(f"  {c['client']}: {status}, {c['frames']} frames"
                  + (f"; {c['problems'][0][:120]}" if c["problems"] else ""))
    if not args.smoke and ("hovar" in servers or any(c["server"] == "hovar" for c in checks)):
        print("hovar against the targets:")
        for line in judge_targets(results, transports, checks):
            print("  " + line)


def main(argv):
    args = parse_args(argv)
    if args.report:
        saved = json.loads(args.report.read_text())
        print_report(saved["results"], saved["decode_checks"], args, saved["network"],
                     saved["seconds"])
        return 0
    network = enter_private_network(argv)
    receiver = args.build_dir / "bench" / "rtsp-fanout-receiver"
    if not os.access(receiver, os.X_OK):
        log(f"rtsp_fanout: {receiver} is missing; build first "
            f"(cmake --build {args.build_dir})")
        return 77 if args.smoke else 2
    if not shutil.which("ffmpeg"):
        log("rtsp_fanout: ffmpeg is missing (scripts/install-deps installs it)")
        return 77 if args.smoke else 2
    work = (args.work or args.build_dir / "bench" / "rtsp_fanout").resolve()
    work.mkdir(parents=True, exist_ok=True)
    seconds_needed = 2 * (args.join_timeout + 5) + 2 * (args.settle + args.seconds) + 20
    replay, main_fixture, long_fixture = make_fixtures(work, seconds_needed)
    ports = Ports(network.startswith("private"))
    servers = Servers(args, work, replay, main_fixture, long_fixture, ports)

    unavailable = {}
    for name in set(args.servers + args.decode_check):
        why = servers.why_unavailable(name)
        if why:
            unavailable[name] = why
            log(f"rtsp_fanout: {name}: n/a ({why})")
    not_installed = set(unavailable)

    log(f"rtsp_fanout: {network}; {args.seconds:g} s per run; work folder {work}")
    results = {}
    for transport in args.transports:
        for n in args.clients:
            # Repetitions go round the servers, so that a change in the machine's load
            # falls on all of them alike.
            runs = {name: [] for name in args.servers}
            for rep in range(args.repeat):
                for name in args.servers:
                    if name in unavailable or (runs[name] and cpu_ms(runs[name][-1]) is None):
                        continue
                    log(f"rtsp_fanout: {transport} N={n} {name} "
                        f"({rep + 1} of {args.repeat}) ...")
                    r = measure(args, servers, name, n, transport)
                    runs[name].append(r)
                    # A daemon that cannot start will not start for the next run either.
                    if name.startswith("hovar") and "unavailable" in r:
                        unavailable[name] = r["unavailable"]
                    if not r.get("ok"):
                        log(f"rtsp_fanout: {transport} N={n} {name}: "
                            f"{r.get('unavailable') or r.get('errors')}")
            for name in args.servers:
                r = median_run(runs[name]) if runs[name] else {
                    "ok": False, "unavailable": unavailable.get(name, "not run")}
                results.setdefault(transport, {}).setdefault(str(n), {})[name] = r

    checks = []
    for name in args.decode_check:
        if name in unavailable:
            checks.append({"server": name, "ok": False, "unavailable": unavailable[name]})
            continue
        log(f"rtsp_fanout: decode check of {name} with real clients under load ...")
        checks.append(decode_check(args, servers, name))

    print_report(results, checks, args, network, args.seconds)
    if args.json:
        args.json.write_text(json.dumps({"results": results, "decode_checks": checks,
                                         "network": network, "seconds": args.seconds}, indent=1))

    if args.smoke:
        # A server that is not built or installed is skipped; one that is must stream.
        failed = [f"{t} N={n} {name}" for t, cells in results.items() for n, cell in cells.items()
                  for name, r in cell.items() if not r.get("ok") and name not in not_installed]
        if failed:
            log("rtsp_fanout: smoke run failed: " + ", ".join(failed))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
