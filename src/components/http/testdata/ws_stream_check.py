#!/usr/bin/python3
"""Reads a WebSocket server's numbered stream while pinging it now and then.

usage: ws_stream_check.py URL COUNT [CA_FILE]
Sends "go", then expects COUNT messages: message i is "i:" and then, when binary, the byte
(i % 251) repeated, when text, "text" repeated. Acknowledges every eighth message with its
number as text, so that the server sends no faster than this reads. Pings after every seventh
message; every pong must have come by the end. A wss URL is checked against CA_FILE. Prints "ok" or what went
wrong; exits 0 only on "ok".
"""
import asyncio
import ssl
import sys
import time

import websockets


def check(i, m):
    head = f"{i}:".encode()
    body = m.encode() if isinstance(m, str) else m
    if not body.startswith(head):
        return f"message {i} starts {body[:16]!r}"
    rest = body[len(head):]
    if isinstance(m, str):
        return None if rest == b"text" * (len(rest) // 4) else f"text message {i} is damaged"
    return None if rest == bytes([i % 251]) * len(rest) else f"binary message {i} is damaged"


async def main(url, count, ca=None):
    tls = {"ssl": ssl.create_default_context(cafile=ca)} if url.startswith("wss:") else {}
    async with websockets.connect(url, max_size=None, compression="deflate",
                                  ping_interval=None, **tls) as ws:
        await ws.send("go")
        pongs = []
        start = time.monotonic()
        for i in range(count):
            # Where the stream ended, for a failure's message.
            progress[:] = [i, time.monotonic() - start, start]
            m = await asyncio.wait_for(ws.recv(), 10)
            bad = check(i, m)
            if bad:
                return bad
            if i % 8 == 7:
                await ws.send(str(i))
            if i % 7 == 6:
                pongs.append(await ws.ping())
        await asyncio.wait_for(asyncio.gather(*pongs), 10)
    return "ok"


progress = []

if __name__ == "__main__":
    try:
        result = asyncio.run(main(sys.argv[1], int(sys.argv[2]), *sys.argv[3:4]))
    except Exception as e:  # noqa: BLE001  (any failure is the answer)
        result = f"{type(e).__name__}: {e}"
        # What broke the connection (a TLS error, a reset) hangs below the library's own error.
        cause = e.__cause__ or e.__context__
        if cause is not None:
            result += f" (from {type(cause).__name__}: {cause})"
        if progress:
            i, since, start = progress
            result += " (waiting for message %d from %.1f s after the start, ended at %.1f s)" % (
                i, since, time.monotonic() - start)
    print(result)
    sys.exit(0 if result == "ok" else 1)
