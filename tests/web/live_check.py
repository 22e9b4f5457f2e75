"""Live view of a running camera, judged with python3-websockets and ffprobe.
usage: live_check.py BASE_URL NONCE OTHER_NONCE WORKDIR SUB_WIDTH SUB_HEIGHT DAEMON_LOG
(a second viewer with the same session would take the first one's place)
Prints one line per failed check, then "done"."""
import asyncio
import json
import socket
import subprocess
import sys
import time

import websockets

base, nonce, other_nonce, work, width, height, daemon_log = sys.argv[1:8]
ws_base = base.replace("http://", "ws://")
problems = []


def check(cond, what):
    if not cond:
        problems.append(what)


async def receive(path, seconds, out=None):
    """Binary messages of one viewer for a while: (count, bytes)."""
    count = size = 0
    async with websockets.connect(ws_base + path, max_size=None) as ws:
        await ws.send(nonce)
        # Timed from the first message, so that waiting for a key frame does not count. The wait
        # is a bound: a sanitized daemon among two dozen starting at once took over 10 s.
        m = await asyncio.wait_for(ws.recv(), 30)
        count, size = 1, len(m)
        if out:
            out.write(m)
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                break
            try:
                m = await asyncio.wait_for(ws.recv(), left)
            except asyncio.TimeoutError:
                break
            check(isinstance(m, bytes), "text message on %s" % path)
            count += 1
            size += len(m)
            if out:
                out.write(m)
    return count, size


def probe(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                        "-show_entries", "stream=codec_name,width,height,r_frame_rate,nb_read_frames",
                        "-of", "json", path], capture_output=True, text=True)
    streams = json.loads(r.stdout or "{}").get("streams", [])
    return streams[0] if streams else {}, r.stderr


async def stalled_viewer(path):
    """A viewer that upgrades, names its session and never reads again."""
    host, port = base[len("http://"):].split(":") if base.count(":") > 1 else (base[len("http://"):], "80")
    s = socket.create_connection((host, int(port)), timeout=10)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
               % (path, host)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    check(head.startswith(b"HTTP/1.1 101"), "stalled viewer upgrade: %r" % head[:40])
    data = other_nonce.encode()
    mask = b"\x01\x02\x03\x04"
    s.sendall(bytes([0x81, 0x80 | len(data)]) + mask +
              bytes(b ^ mask[i % 4] for i, b in enumerate(data)))
    return s


async def dropped(key, seconds):
    """True once the mixer has removed the writer of session key on the main stream's H.264
    companion (the kernel's send buffer for the connection fills first, up to a few MiB)."""
    want = "remove StreamType(5) " + key
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with open(daemon_log, errors="replace") as f:
            if want in f.read():
                return True
        await asyncio.sleep(0.5)
    return False


async def main():
    # Five seconds of the sub stream: h264 at sub's size, at least three seconds of frames (a
    # starved machine's simulated chip passes over pictures it is late for: 3.9 s were seen).
    with open(work + "/live.mp4", "wb") as f:
        count, _ = await receive("/sub", 5, f)
    check(count > 10, "only %d messages on /sub" % count)
    s, err = probe(work + "/live.mp4")
    check(s.get("codec_name") == "h264" and str(s.get("width")) == width and
          str(s.get("height")) == height, "ffprobe: %r %s" % (s, err))
    num, den = (s.get("r_frame_rate") or "0/1").split("/")
    fps = float(num) / float(den) if float(den) else 0
    frames = int(s.get("nb_read_frames") or 0)
    check(fps > 0 and frames / fps >= 3, "%d frames at %.2f fps" % (frames, fps))

    # An unknown session: closed, no media.
    async with websockets.connect(ws_base + "/sub") as ws:
        await ws.send("not-a-session")
        try:
            m = await asyncio.wait_for(ws.recv(), 5)
            check(False, "unknown session got %r" % type(m))
        except websockets.ConnectionClosed as e:
            check(e.rcvd and e.rcvd.code == 1011 and e.rcvd.reason == "war streamd is over",
                  "unknown session close %r" % (e.rcvd,))

    # The client closes: the server's close follows at once; twenty cycles on /main and /sub.
    worst = 0
    for i in range(20):
        async with websockets.connect(ws_base + ("/main", "/sub")[i % 2], max_size=None) as ws:
            await ws.send(nonce)
            # The first few wait for media; the rest leave at once, mid-subscription.
            if i < 2:
                await asyncio.wait_for(ws.recv(), 30)
            else:
                await asyncio.sleep(0.1)
            t = time.monotonic()
            await ws.close()
            worst = max(worst, time.monotonic() - t)
            check(ws.close_rcvd is not None, "no close frame from the server")
    # A server that does not answer the close leaves the client waiting out its close time-out
    # (10 s); a loaded machine under the sanitizers takes a good part of a second to answer.
    check(worst < 2, "close took %.3f s" % worst)

    # A viewer that stops reading is dropped and costs another viewer nothing.
    alone, _ = await receive("/main", 6)
    stalled = await stalled_viewer("/main")
    beside, _ = await receive("/main", 6)
    with open(work + "/live.stats", "w") as f:
        f.write("sub: %d frames at %.2f fps; close at worst %.3f s; 6 s alone %d messages, "
                "beside a stalled viewer %d\n" % (frames, fps, worst, alone, beside))
    # A viewer that held the feed would stall the other outright, at least until it is dropped 5 s
    # into the window; the margin is for the rate the simulated encoder keeps on a loaded machine
    # under the sanitizers (it skips pictures that are already late: 13 % fewer in one window on
    # two loaded cores, 31 % at three sanitized tests a core).
    check(beside >= 0.5 * alone, "frames alone %d, beside a stalled viewer %d" % (alone, beside))
    check(await dropped(other_nonce, 40), "the stalled viewer was not dropped")
    stalled.close()


asyncio.run(main())
for p in problems:
    print(p)
print("done")
