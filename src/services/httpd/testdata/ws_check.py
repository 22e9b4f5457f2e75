"""Talks to the camera's control channel with python3-websockets after a
Digest login (digest_login.py's nonce). usage: ws_check.py BASE_URL NONCE VIEWER OPERATOR
(VIEWER's role lacks "set", OPERATOR's has "config" and "set" but not "set_users")
Prints one line per failed check, then "done"."""
import asyncio
import json
import sys

import websockets

base, nonce, viewer, operator = sys.argv[1:5]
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

    # Roles: refusals name the missing permission; "users" only for those who may set them.
    async with websockets.connect(ws_url) as ws:
        await ws.send(viewer)
        await ws.send(json.dumps({"id": 1, "type": "set", "data": {"log": {}}}))
        m = await answer(ws, 1)
        check(m["state"] == "error" and m["error"] != "" and m["data"] == "", "viewer set %r" % m)
    async with websockets.connect(ws_url) as ws:
        await ws.send(operator)
        await ws.send(json.dumps({"id": 2, "type": "config", "data": {}}))
        m = await answer(ws, 2)
        check(m["state"] == "ok" and "users" not in m["data"] and "roles" in m["data"],
              "operator config %r" % m)
        await ws.send(json.dumps({"id": 3, "type": "set", "data": {"users": []}}))
        m = await answer(ws, 3)
        check(m["state"] == "error" and "set_users" in m["error"], "operator set users %r" % m)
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
        await ws.send(json.dumps({"id": 20, "type": "config", "data": {}}))
        m = await answer(ws, 20)
        check(m["state"] == "ok" and "users" in m["data"], "admin config %r" % m)
        await ws.send(json.dumps({"id": 21, "type": "set_time", "data": {"time": 1700000000.9}}))
        m = await answer(ws, 21)
        check((m["state"], m["error"]) == ("ok", ""), "set_time %r" % m)
        await ws.send(json.dumps({"id": 22, "type": "set_time", "data": {"time": 1e300}}))
        m = await answer(ws, 22)
        check((m["state"], m["error"]) == ("error", "incorrect data type"), "set_time 1e300 %r" % m)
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

    # "update" raises the connection's limit; one upload per front end.
    async with websockets.connect(ws_url) as ws:
        await ws.send(nonce)
        await ws.send(json.dumps({"id": 23, "type": "update", "data": {}}))
        m = await answer(ws, 23)
        check((m["state"], m["error"]) == ("error", "incorrect data type"), "update {} %r" % m)
        await ws.send(json.dumps({"id": 24, "type": "update", "data": {"size": 10}}))
        m = await answer(ws, 24)
        check((m["state"], m["error"], m["data"]) == ("ready", "", ""), "update %r" % m)
        async with websockets.connect(ws_url) as other:
            await other.send(nonce)
            await other.send(json.dumps({"id": 26, "type": "update", "data": {"size": 1}}))
            m = await answer(other, 26)
            check((m["state"], m["error"]) == ("error", "data exist"), "second update %r" % m)
        # The upload's limit: a 40000-byte message now passes (to the upload, as its image).
        await ws.send(b"\0\0\x02\x58" + b"y" * 40000)
        m = await answer(ws, 0)
        check((m["type"], m["error"]) == ("file", "headerSize 600,  maxHeaderSize 512"),
              "big after update %r" % m)

asyncio.run(main())
for p in problems:
    print(p)
print("done")
