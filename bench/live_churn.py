#!/usr/bin/python3
"""Logged-in viewers opening and closing live view as fast as they can, beside a steady viewer.

usage: bench/live_churn.py --host ADDR --password PW (--pid PID | --netns NS) [--clients 10]
                           [--seconds 300] [--hold 0.5] [--sigterm] [--json FILE]

Each of --clients web logins opens "/main" or "/sub" in turn, names its session, holds the stream
for up to --hold seconds (at random, often leaving before any media) and closes, again and
again for --seconds. A steady viewer of "/main" counts its fragments per second and the gaps in
their mfhd sequence numbers. The daemon's threads, descriptors and resident memory are sampled
each second. With --sigterm the daemon is then sent SIGTERM and the time until it has ended is
told (run-sim's limit is 10 s). Exits 1 when the steady viewer lost fragments or fell below 24 a
second over any two seconds, or the daemon did not end within the limit.
"""
import argparse
import asyncio
import os
import pathlib
import random
import signal
import sys
import time

import websockets

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from conn_flood import Sampler, Viewer, daemon_pid, emit_json, login, moof_seq  # noqa: E402

ROUTES = ("/main", "/sub")
STOP_LIMIT = 10.0
MIN_FRAGMENTS_PER_SECOND = 24


async def churn(url_base, nonce, hold, stop, counts):
    i = 0
    while not stop.is_set():
        i += 1
        try:
            async with websockets.connect(url_base + ROUTES[i % 2], max_size=None,
                                          open_timeout=10, close_timeout=5) as ws:
                await ws.send(nonce)
                end = time.monotonic() + random.uniform(0, hold)
                while time.monotonic() < end:
                    try:
                        m = await asyncio.wait_for(ws.recv(), end - time.monotonic())
                    except asyncio.TimeoutError:
                        break
                    if isinstance(m, bytes) and moof_seq(m) is not None:
                        counts["with media"] += 1
                        break
            counts["opened"] += 1
        except Exception as e:  # noqa: BLE001  (counted by kind)
            counts[type(e).__name__] = counts.get(type(e).__name__, 0) + 1
            await asyncio.sleep(0.1)


async def bench(args):
    pid = daemon_pid(args)
    nonces = [login(args) for _ in range(args.clients + 1)]
    base = f"ws://{args.host}:{args.web_port}"
    sampler = Sampler(pid)
    viewer = Viewer()
    stop = asyncio.Event()
    sampler_stop = asyncio.Event()
    counts = {"opened": 0, "with media": 0}
    sampling = asyncio.ensure_future(sampler.run(sampler_stop))
    viewing = asyncio.ensure_future(viewer.run(base + "/main", nonces[0], stop))
    await asyncio.sleep(5)
    sampler.phase = "flood"
    clients = [asyncio.ensure_future(churn(base, n, args.hold, stop, counts)) for n in nonces[1:]]
    await asyncio.sleep(args.seconds)
    stop.set()
    await asyncio.gather(*clients, viewing)
    sampler.phase = "after"
    await asyncio.sleep(5)
    sampler_stop.set()
    await sampling
    report = {"clients": args.clients, "seconds": args.seconds, "churn": counts,
              "footprint": sampler.summary(), "viewer": viewer.summary()}
    threads = [s[1] for s in sampler.samples]
    rss = [s[3] for s in sampler.samples]
    report["threads_max"] = max(threads)
    report["rss_mib_max"] = round(max(rss) / 1024, 1)
    if args.sigterm:
        start = time.monotonic()
        os.kill(pid, signal.SIGTERM)
        while os.path.exists(f"/proc/{pid}") and time.monotonic() - start < 30:
            try:
                if open(f"/proc/{pid}/stat").read().split()[2] == "Z":
                    break
            except OSError:
                break
            await asyncio.sleep(0.05)
        report["stop_seconds"] = round(time.monotonic() - start, 2)
    return report


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--host", required=True)
    p.add_argument("--password", required=True, help="the admin password")
    who = p.add_mutually_exclusive_group(required=True)
    who.add_argument("--pid", type=int)
    who.add_argument("--netns")
    p.add_argument("--web-port", type=int, default=80)
    p.add_argument("--clients", type=int, default=10)
    p.add_argument("--seconds", type=float, default=300)
    p.add_argument("--hold", type=float, default=0.5)
    p.add_argument("--sigterm", action="store_true")
    p.add_argument("--json")
    args = p.parse_args(argv)
    report = asyncio.run(bench(args))
    emit_json(report, args.json)
    v = report["viewer"]
    bad = v["gaps"] or v["error"] or (v["min_per_two_seconds"] or 0) < 2 * MIN_FRAGMENTS_PER_SECOND
    bad = bad or report.get("stop_seconds", 0) >= STOP_LIMIT
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
