"""Talks to the camera's control channel with python3-websockets after a
Digest login (digest_login.py's nonce). usage: ws_check.py BASE_URL NONCE
Prints one line per failed check, then "done"."""
import asyncio
import json
import sys

import websockets

base, nonce = sys.argv[1], sys.argv[2]
ws_url = base.replace("http://", "ws://") + "/ws"
problems = []


def check(cond, what):
    if not cond:
        problems.append(what)


async def answer(ws, want_id):
    while True:
        m = json.loads(await asyncio.wait_for(ws.recv(), 5))
        if m.get("type") != "status" and m.get("id") == want_id:
            return m


async def main():
    # Unknown session: closed with 1011 "I'm retired".
    async with websockets.connect(ws_url) as ws:
        await ws.send("nosuch")
        try:
            await asyncio.wait_for(ws.recv(), 5)
            check(False, "unknown session answered")
        except websockets.ConnectionClosed as e:
            check(e.rcvd and e.rcvd.code == 1011 and e.rcvd.reason == "I'm retired",
                  "unknown session close %r" % (e.rcvd,))
    # A foreign origin is refused.
    try:
        async with websockets.connect(ws_url, origin="http://evil.test"):
            check(False, "evil origin accepted")
    except websockets.InvalidStatusCode as e:
        check(e.status_code == 403, "evil origin status %d" % e.status_code)

    async with websockets.connect(ws_url) as ws:
        ext = ws.response_headers.get("Sec-WebSocket-Extensions", "")
        check("permessage-deflate" in ext, "no deflate: %r" % ext)
        await ws.send(nonce)
        await ws.send(json.dumps({"id": 7, "type": "get_network_info", "data": {}}))
        m = await answer(ws, 7)
        check(m == {"id": 7, "session": "", "type": "get_network_info", "state": "ok",
                    "error": "", "data": {"ip": "127.0.0.1", "mask": "255.0.0.0",
                                          "gateway": "127.0.0.1"}}, "getInfo %r" % m)
        await ws.send(json.dumps({"id": 8, "type": "get_network_info", "data": []}))
        m = await answer(ws, 8)
        check((m["state"], m["error"], m["data"]) == ("error", "incorrect data type", ""), "data [] %r" % m)
        await ws.send(json.dumps({"id": 9, "type": "foo", "data": {}}))
        m = await answer(ws, 9)
        check((m["state"], m["error"], m["data"]) == ("error", "not support", None), "foo %r" % m)
        await ws.send(json.dumps({"ID": 10, "type": "get_log", "data": {}}))
        m = await answer(ws, 10)
        check(m["state"] == "ok" and isinstance(m["data"], list), "get_log %r" % m)
        await ws.send(json.dumps({"id": 11, "type": "format", "data": {}}))
        m = await answer(ws, 11)
        check((m["state"], m["error"]) == ("error", "not found"), "format %r" % m)
        await ws.send(json.dumps({"id": 13, "type": "sd_archive", "data": {"timeStart": 1}}))
        m = await answer(ws, 13)
        check((m["state"], m["error"]) == ("error", "incorrect data type"), "sd_archive %r" % m)
        await ws.send(json.dumps({"id": 14, "type": "sd_archive", "data": {"timeStart": 1, "timeEnd": 2}}))
        m = await answer(ws, 14)
        check((m["state"], m["error"]) == ("error", "not found"), "sd_archive bus %r" % m)
        await ws.send(json.dumps({"id": 15, "type": "default", "data": {}}))
        m = await answer(ws, 15)
        check((m["state"], m["error"]) == ("error", "incorrect data type"), "default {} %r" % m)
        await ws.send(json.dumps({"id": 16, "type": "default", "data": {"network": True}}))
        m = await answer(ws, 16)
        check((m["state"], m["error"], m["data"]) == ("ok", "", ""), "default %r" % m)
        await ws.send('{"id": 7.5, "type": "get_log", "data": {}}')
        # Status: one a second.
        statuses = 0
        loop = asyncio.get_running_loop()
        end = loop.time() + 5
        while loop.time() < end:
            try:
                m = json.loads(await asyncio.wait_for(ws.recv(), end - loop.time()))
            except asyncio.TimeoutError:
                break
            check(m.get("id") != 7.5 and m.get("type") != "get_log", "7.5 answered")
            if m.get("type") == "status":
                statuses += 1
        check(statuses >= 4, "%d status messages in 5 s" % statuses)
        # A message over 32 KiB ends the connection with 1009.
        await ws.send(json.dumps({"id": 12, "type": "set", "data": {"x": "y" * 40000}}))
        try:
            while True:
                await asyncio.wait_for(ws.recv(), 5)
        except websockets.ConnectionClosed as e:
            check(e.rcvd and e.rcvd.code == 1009, "big message close %r" % (e.rcvd,))
        except asyncio.TimeoutError:
            check(False, "big message not refused")


asyncio.run(main())
for p in problems:
    print(p)
print("done")
