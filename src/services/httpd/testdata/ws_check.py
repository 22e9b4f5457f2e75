"""Talks to the camera's control channel with python3-websockets after a
Digest login (digest_login.py's nonces). usage: ws_check.py BASE_URL MODE ARGS...
  channel NONCE VIEWER OPERATOR  the command table, handshake and limits (VIEWER's role
                                 lacks "set", OPERATOR's has "config" and "set" but not "set_users")
  osd NONCE                      pictures as data URLs; prints "osdimg <Base64 of the stored one>"
  slow NONCE                     a client that never reads is dropped, two others keep their status
  session NONCE ok|refused       the session is accepted, or closed with 1011
  silent                         a client that never names its session is dropped
  refused PATH REASON            the WebSocket at PATH, named an unknown session, is closed with
                                 1011 and REASON
  request NONCE JSON             prints the answer to one request (keys sorted)
  send NONCE TEXT                sends TEXT as it is, then waits for the answer to a later request
  upload NONCE                   uploads that end with their connection, an image sent at once
  revoked ADMIN NONCE USERS      NONCE's control channel and live view are open when ADMIN stores
                                 the user list USERS; both close with 1008, and the session is
                                 refused from then on
  many NONCE COUNT JSON          sends the request COUNT times (ids 1..COUNT) and then one more;
                                 prints the text of the first answer and how many were answered
Prints one line per failed check, then "done"."""
import asyncio
import base64
import json
import socket
import struct
import sys
import urllib.parse
import zlib

import websockets

base, mode = sys.argv[1:3]
args = sys.argv[3:]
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


async def channel(nonce, viewer, operator):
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

def png(width, height, pixels=True):
    """An RGB PNG of width x height; without pixels its data is a few bytes only."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    rows = b"".join(b"\0" + bytes([200, 30, 30]) * width for _ in range(height)) if pixels else b""
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


async def osd(nonce):
    small = png(100, 50)
    async with websockets.connect(ws_url, max_size=None) as ws:
        await ws.send(nonce)
        n = 30
        for data, want in [
            ({"osd": 5}, ("error", "incorrect data type", "")),
            ({"osd": "data:image/png,xyz"}, ("error", "not found", "")),
            ({"osd": "data:image/png;base64,!!!!"}, ("error", "incorrect data type", "")),
            ({"osd": "data:image/png;base64," + base64.b64encode(b"not a picture").decode()},
             ("error", "image: unknown format", "")),
            ({"osd": "data:image/png;base64," + base64.b64encode(small).decode()}, ("ok", "", None)),
            # Over 500 a side, also when only the header claims it: refused, the stored one stays.
            ({"osd": "data:image/png;base64," + base64.b64encode(png(640, 480)).decode()},
             ("error", "the image is too large: not support", "")),
            ({"osd": "data:image/png;base64," + base64.b64encode(png(20000, 20000, False)).decode()},
             ("error", "the image is too large: not support", "")),
        ]:
            n += 1
            await ws.send(json.dumps({"id": n, "type": "osd", "data": data}))
            m = await answer(ws, n)
            check((m["state"], m["error"], m["data"]) == want, "osd %s: %r" % (str(data)[:60], m))
    print("osdimg", base64.b64encode(small).decode())


async def statuses(ws, seconds):
    loop = asyncio.get_running_loop()
    end = loop.time() + seconds
    got = 0
    while loop.time() < end:
        try:
            m = json.loads(await asyncio.wait_for(ws.recv(), end - loop.time()))
        except asyncio.TimeoutError:
            break
        if m.get("type") == "status":
            got += 1
    return got


async def slow(nonce):
    a = await websockets.connect(ws_url)
    b = await websockets.connect(ws_url)
    await a.send(nonce)
    await b.send(nonce)
    # The third reads nothing: a small receive buffer, no compression, one message queued.
    port = urllib.parse.urlsplit(base).port
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    c = await websockets.connect(ws_url, sock=sock, compression=None, max_queue=1,
                                 read_limit=4096, ping_interval=None)
    await c.send(nonce)
    for i in range(500):
        await c.send(json.dumps({"id": 1000 + i, "type": "config", "data": {}}))
    got = await asyncio.gather(statuses(a, 6), statuses(b, 6))
    check(min(got) >= 5, "status messages in 6 s while one client stalls: %r" % (got,))
    # Now read what it was sent: the connection ends well before 500 answers.
    answers = 0
    try:
        while answers < 500:
            m = json.loads(await asyncio.wait_for(c.recv(), 10))
            answers += m.get("type") == "config"
        check(False, "the stalled client got every answer")
    except websockets.ConnectionClosed:
        pass
    except asyncio.TimeoutError:
        check(False, "the stalled client is still open after %d answers" % answers)
    for ws in (a, b, c):
        await ws.close()


async def session_check(nonce, want):
    async with websockets.connect(ws_url) as ws:
        await ws.send(nonce)
        await ws.send(json.dumps({"id": 1, "type": "get_log", "data": {}}))
        try:
            m = await answer(ws, 1)
            check(want == "ok" and m["state"] == "ok", "session answered %r" % m)
        except websockets.ConnectionClosed as e:
            check(want == "refused" and e.rcvd and e.rcvd.code == 1011 and e.rcvd.reason == "I'm retired",
                  "session closed %r" % (e.rcvd,))


async def refused(path, reason):
    async with websockets.connect(base.replace("http://", "ws://") + path) as ws:
        await ws.send("nosuch")
        try:
            m = await asyncio.wait_for(ws.recv(), 10)
            check(False, "%s: answered %r" % (path, m))
        except websockets.ConnectionClosed as e:
            check(e.rcvd is not None and (e.rcvd.code, e.rcvd.reason) == (1011, reason),
                  "%s: closed %r" % (path, e.rcvd))
        except asyncio.TimeoutError:
            check(False, "%s: still open" % path)


async def silent():
    async with websockets.connect(ws_url) as ws:
        try:
            await asyncio.wait_for(ws.recv(), 30)
            check(False, "silent client answered")
        except websockets.ConnectionClosed:
            pass
        except asyncio.TimeoutError:
            check(False, "silent client still open after 30 s")


async def request(nonce, text):
    async with websockets.connect(ws_url) as ws:
        await ws.send(nonce)
        await ws.send(text)
        print(json.dumps(await answer(ws, json.loads(text)["id"]), sort_keys=True))


async def send(nonce, text):
    async with websockets.connect(ws_url) as ws:
        await ws.send(nonce)
        await ws.send(text)
        # Messages are taken in order: once this is answered, TEXT has been handled.
        await ws.send(json.dumps({"id": 99, "type": "get_network_info", "data": {}}))
        await answer(ws, 99)


async def upload(nonce):
    # "update" and gone at once: the upload ends with its connection.
    for _ in range(10):
        async with websockets.connect(ws_url) as ws:
            await ws.send(nonce)
            await ws.send(json.dumps({"id": 1, "type": "update", "data": {"size": 1}}))
    async with websockets.connect(ws_url) as ws:
        await ws.send(nonce)
        await ws.send(json.dumps({"id": 2, "type": "update", "data": {"size": 1}}))
        # The image follows before "ready" is read, over the limit before "update".
        await ws.send(b"\0\0\x02\x58" + b"y" * 40000)
        try:
            m = await answer(ws, 2)
            check((m["state"], m["error"]) == ("ready", ""), "update after closed ones %r" % m)
            m = await answer(ws, 0)
            check((m["type"], m["error"]) == ("file", "headerSize 600,  maxHeaderSize 512"),
                  "image at once %r" % m)
        except (asyncio.TimeoutError, websockets.ConnectionClosed) as e:
            check(False, "upload: %r" % e)


async def closed_with(ws, code, what):
    """Reads until the connection closes, 10 s at most; a text message must be no answer but an
    error (or a status push)."""
    end = asyncio.get_running_loop().time() + 10
    try:
        while True:
            left = end - asyncio.get_running_loop().time()
            m = await asyncio.wait_for(ws.recv(), max(left, 0.01))
            if isinstance(m, str):
                m = json.loads(m)
                check(m.get("type") == "status" or m.get("state") == "error",
                      "%s: answered %r" % (what, m))
    except websockets.ConnectionClosed as e:
        check(e.rcvd is not None and e.rcvd.code == code, "%s: closed %r" % (what, e.rcvd))
    except asyncio.TimeoutError:
        check(False, "%s: still open" % what)


async def revoked(admin, nonce, users):
    live_url = ws_url[:-len("/ws")] + "/main"
    async with websockets.connect(ws_url) as ws, websockets.connect(live_url) as live:
        await ws.send(nonce)
        await ws.send(json.dumps({"id": 1, "type": "config", "data": {}}))
        m = await answer(ws, 1)
        check(m["state"] == "ok", "before: config %r" % m)
        await live.send(nonce)
        # The live view runs: media arrives.
        check(isinstance(await asyncio.wait_for(live.recv(), 10), bytes), "before: no media")
        async with websockets.connect(ws_url) as adm:
            await adm.send(admin)
            await adm.send(json.dumps({"id": 2, "type": "set_users", "data": {"users": json.loads(users)}}))
            m = await answer(adm, 2)
            check(m["state"] == "ok", "set_users %r" % m)
        await closed_with(ws, 1008, "open channel")
        await closed_with(live, 1008, "live view")
    # The session is gone: a new channel or live view with it is refused.
    async with websockets.connect(ws_url) as ws:
        await ws.send(nonce)
        await ws.send(json.dumps({"id": 3, "type": "set", "data": {}}))
        await closed_with(ws, 1011, "new channel")
    async with websockets.connect(live_url) as live:
        await live.send(nonce)
        try:
            m = await asyncio.wait_for(live.recv(), 10)
            check(False, "new live view: got %d bytes" % len(m))
        except websockets.ConnectionClosed:
            pass


async def many(nonce, count, text):
    count = int(count)
    request = json.loads(text)
    async with websockets.connect(ws_url) as ws:
        await ws.send(nonce)
        for i in range(1, count + 1):
            request["id"] = i
            await ws.send(json.dumps(request))
        await ws.send(json.dumps({"id": count + 1, "type": "get_network_info", "data": {}}))
        first, answered = None, set()
        try:
            while len(answered) < count + 1:
                raw = await asyncio.wait_for(ws.recv(), 10)
                m = json.loads(raw)
                if m.get("type") == "status":
                    continue
                answered.add(m["id"])
                if m["id"] == 1:
                    first = raw
        except (asyncio.TimeoutError, websockets.ConnectionClosed):
            pass
        print(first)
        print("answered %d" % len(answered))


modes = {"revoked": revoked, "upload": upload, "many": many, "send": send, "request": request, "channel": channel, "osd": osd, "slow": slow, "session": session_check, "silent": silent, "refused": refused}
asyncio.run(modes[mode](*args))
for p in problems:
    print(p)
print("done")
