#!/usr/bin/python3
"""Whether strangers can flush the log ring that the control channel's "get_log" shows.

usage: bench/log_flood.py --host ADDR --password PW [--datagrams 10000] [--logins 10000]
                          [--seconds 60] [--web-port 80]

Reads the ring through "get_log" (a web login's session on "/ws"), then, spread evenly over
--seconds from this host: --datagrams junk WS-Discovery datagrams to UDP port 3702 and --logins
WebSocket connections to "/ws" that name a session nobody has. Reads the ring again and counts
the records of before that are gone and the lines the flood added, by call site. Exits 1 when a
record of before is gone.
"""
import argparse
import asyncio
import collections
import json
import os
import pathlib
import socket
import sys
import time

import websockets

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from conn_flood import emit_json, login  # noqa: E402  (the flood benchmark's helpers)

DISCOVERY_PORT = 3702
# Failed logins in flight at once.
LOGIN_CONCURRENCY = 16


async def get_log(args, nonce):
    async with websockets.connect(f"ws://{args.host}:{args.web_port}/ws", max_size=None) as ws:
        await ws.send(nonce)
        await ws.send(json.dumps({"id": 1, "type": "get_log", "data": {}}))
        while True:
            m = json.loads(await asyncio.wait_for(ws.recv(), 10))
            if m.get("id") == 1:
                if m.get("state") != "ok":
                    sys.exit(f"log_flood: get_log answered {m}")
                return m["data"]


def key(record):
    return json.dumps(record, sort_keys=True)


async def datagrams(args):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setblocking(False)
    start = time.monotonic()
    sent = 0
    for i in range(args.datagrams):
        due = start + args.seconds * i / args.datagrams
        if due > time.monotonic():
            await asyncio.sleep(due - time.monotonic())
        try:
            s.sendto(b"<junk " + os.urandom(16).hex().encode() + b"/>", (args.host, DISCOVERY_PORT))
            sent += 1
        except BlockingIOError:
            pass
    s.close()
    return sent


async def failed_logins(args):
    url = f"ws://{args.host}:{args.web_port}/ws"
    start = time.monotonic()
    counts = collections.Counter()
    next_index = iter(range(args.logins))

    async def worker():
        for i in next_index:
            due = start + args.seconds * i / args.logins
            if due > time.monotonic():
                await asyncio.sleep(due - time.monotonic())
            try:
                async with websockets.connect(url, open_timeout=10, close_timeout=2) as ws:
                    await ws.send("no-such-session-%d" % i)
                    await asyncio.wait_for(ws.recv(), 10)
                counts["answered"] += 1
            except websockets.ConnectionClosed:
                counts["closed"] += 1
            except Exception as e:  # noqa: BLE001  (counted by kind)
                counts[type(e).__name__] += 1

    await asyncio.gather(*(worker() for _ in range(LOGIN_CONCURRENCY)))
    return dict(counts)


async def bench(args):
    nonce = login(args)
    before = await get_log(args, nonce)
    t = time.monotonic()
    sent, logins = await asyncio.gather(datagrams(args), failed_logins(args))
    took = time.monotonic() - t
    after = await get_log(args, nonce)
    kept = {key(r) for r in after}
    gone = [r for r in before if key(r) not in kept]
    old = {key(r) for r in before}
    added = collections.Counter(f"{r.get('level')} {r.get('file')}" for r in after if key(r) not in old)
    return {"datagrams": sent, "logins": logins, "seconds": round(took, 1),
            "ring_before": len(before), "ring_after": len(after), "gone": len(gone),
            "gone_first": gone[:3], "added": sum(added.values()), "added_by_site": dict(added)}


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--host", required=True)
    p.add_argument("--password", required=True, help="the admin password")
    p.add_argument("--datagrams", type=int, default=10000)
    p.add_argument("--logins", type=int, default=10000)
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--web-port", type=int, default=80)
    p.add_argument("--json")
    args = p.parse_args(argv)
    report = asyncio.run(bench(args))
    emit_json(report, args.json)
    return 1 if report["gone"] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
