"""Firmware upload over the control channel of a running camera, with python3-websockets.
usage: fw_check.py BASE_URL NONCE OTHER_NONCE BOARD MODEL
Ends with a good image, after which the camera stops. Prints one line per failed check, then
"done"."""
import asyncio
import hashlib
import json
import os
import stat
import struct
import sys
import zlib

import websockets

base, nonce, other_nonce, board, model = sys.argv[1:6]
url = base.replace("http://", "ws://") + "/ws"
staged = os.path.join(board, "tmp/fw.bin")
problems = []


def check(cond, what):
    if not cond:
        problems.append(what)


def image(payload, model=model, kind="fw", digest=None):
    header = json.dumps({"type": kind, "hash": digest or hashlib.md5(payload).hexdigest(),
                         "model": model}).encode()
    return struct.pack(">I", len(header)) + header + struct.pack(">I", zlib.crc32(header))


async def answer(ws, want_type=None):
    while True:
        m = json.loads(await asyncio.wait_for(ws.recv(), 10))
        if m["type"] != "status" and (want_type is None or m["type"] == want_type):
            return m


async def connect(session):
    ws = await websockets.connect(url, max_size=None)
    await ws.send(session)
    return ws


async def start(ws):
    await ws.send(json.dumps({"id": 1, "type": "update", "data": {"size": 1}}))
    return await answer(ws, "update")


async def send_image(ws, payload, sent_for=None):
    """The image in three messages (each under the 1 MiB message limit); the answers."""
    third = len(payload) // 3
    await ws.send(image(sent_for or payload) + payload[:third])
    await ws.send(payload[third:2 * third])
    await ws.send(payload[2 * third:])
    return [await answer(ws) for _ in range(3)]


async def main():
    payload = os.urandom(2400000)
    done = json.dumps({"type": "update", "data": {"state": "done"}})

    # A changed payload byte: refused at the end, nothing staged, the camera still runs.
    ws = await connect(nonce)
    m = await start(ws)
    check(m["state"] == "ready", "update %r" % m)
    changed = bytearray(payload)
    changed[12345] ^= 1
    got = [a["state"] for a in await send_image(ws, bytes(changed), payload)]
    check(got == ["ok"] * 3, "changed payload parts %r" % got)
    await ws.send(done)
    m = await answer(ws)
    check((m["type"], m["state"], m["error"]) == ("update", "error", "firmware hash does not match header "),
          "changed payload %r" % m)
    check(not os.path.exists(staged), "a refused image stayed")

    # While one connection uploads, another is refused the upload but served otherwise.
    m = await start(ws)
    check(m["state"] == "ready", "second update %r" % m)
    await ws.send(image(payload) + payload[:1000])
    check((await answer(ws))["state"] == "ok", "first part refused")
    other = await connect(other_nonce)
    m = await start(other)
    check((m["state"], m["error"]) == ("error", "data exist"), "other update %r" % m)
    await other.send(b"\0" * 100)
    m = await answer(other)
    check((m["type"], m["state"], m["error"]) == ("file", "error", "data exist"), "other binary %r" % m)
    await other.send(json.dumps({"id": 5, "type": "get_log", "data": {}}))
    m = await answer(other, "get_log")
    check(m["state"] == "ok", "other get_log %r" % m)
    check(os.path.getsize(staged) == 1000, "the upload changed under another connection")

    # The uploader goes mid-way: its file goes; a new upload then succeeds.
    await ws.close()
    for _ in range(50):
        if not os.path.exists(staged):
            break
        await asyncio.sleep(0.1)
    check(not os.path.exists(staged), "the file of a closed upload stayed")
    m = await start(other)
    check(m["state"] == "ready", "update after the uploader left %r" % m)
    answers = await send_image(other, payload)
    await other.send(done)
    answers.append(await answer(other))
    got = [(a["type"], a["state"]) for a in answers]
    check(got == [("file", "ok")] * 3 + [("update", "ok")], "good image answers %r" % got)
    try:
        await asyncio.wait_for(other.wait_closed(), 15)
    except asyncio.TimeoutError:
        check(False, "the connection stayed open after a good image")
    st = os.stat(staged)
    check(stat.S_IMODE(st.st_mode) == 0o600, "mode %o" % stat.S_IMODE(st.st_mode))
    with open(staged, "rb") as f:
        check(hashlib.md5(f.read()).hexdigest() == hashlib.md5(payload).hexdigest(), "staged MD5")


asyncio.run(main())
for p in problems:
    print(p)
print("done")
