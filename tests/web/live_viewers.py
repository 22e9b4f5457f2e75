#!/usr/bin/python3
"""Live viewers that stay: usage live_viewers.py BASE_URL STALLED NONCE...

One viewer per session text, "/main" and "/sub" in turn. Prints "ready" once every viewer has
received a media fragment; then STALLED of them stop reading (a tab on a link that has gone
slow), the others read on until their connection ends.
"""
import asyncio
import sys

import websockets


async def viewer(url, nonce, stall, ready):
    try:
        async with websockets.connect(url, max_size=None, open_timeout=20, close_timeout=5) as ws:
            await ws.send(nonce)
            while True:
                m = await asyncio.wait_for(ws.recv(), 30)
                # A media fragment: an MP4 box "moof" after the first four bytes.
                if isinstance(m, bytes) and m[4:8] == b"moof":
                    break
            ready.append(1)
            if stall:
                await asyncio.Event().wait()
            while True:
                await ws.recv()
    except Exception:  # noqa: BLE001  (the daemon ending is how every viewer ends)
        pass


async def main(base, stalled, nonces):
    ready = []
    tasks = [asyncio.create_task(viewer(f"{base}/{'main' if i % 2 == 0 else 'sub'}", n,
                                        i < stalled, ready)) for i, n in enumerate(nonces)]
    while len(ready) < len(nonces):
        await asyncio.sleep(0.1)
    print("ready", flush=True)
    await asyncio.gather(*tasks)


asyncio.run(main(sys.argv[1], int(sys.argv[2]), sys.argv[3:]))
