"""Wire-level checks of a running RTSP server: replies, framing of requests
and interleaved frames, sessions, and descriptors and threads after many
connections. Usage: rtsp_wire_check.py PORT SERVER-PID"""
import os
import re
import socket
import sys
import time

PORT = int(sys.argv[1])
PID = int(sys.argv[2])
URL = "rtsp://127.0.0.1:%d/main" % PORT
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def connect():
    s = socket.create_connection(("127.0.0.1", PORT), 2)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_for(s, seconds):
    """Everything that arrives within the time."""
    s.settimeout(0.05)
    data = b""
    end = time.time() + seconds
    while time.time() < end:
        try:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        except socket.timeout:
            pass
    return data


def reply(s, timeout=3.0):
    """One whole reply."""
    s.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return data.decode(errors="replace")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    m = re.search(rb"Content-Length: (\d+)", head)
    need = int(m.group(1)) if m else 0
    while len(body) < need:
        body += s.recv(65536)
    return (head + b"\r\n\r\n" + body).decode(errors="replace")


def count_entries(path):
    return len(os.listdir(path))


# A lower-case method: 405 with the Allow list.
s = connect()
s.sendall(b"play %s RTSP/1.0\r\nCSeq: 2\r\n\r\n" % URL.encode())
r = reply(s)
check(r.startswith("RTSP/1.0 405 Method Not Allowed\r\nCSeq: 2\r\n"), "lower-case method: %r" % r)
check("Allow: [OPTIONS DESCRIBE SETUP TEARDOWN PLAY PAUSE RECORD GET_PARAMETER SET_PARAMETER]\r\n" in r,
      "405 without the Allow list: %r" % r)

# RECORD gets its own 405, not the previous reply again.
s.sendall(b"RECORD %s RTSP/1.0\r\nCSeq: 3\r\n\r\n" % URL.encode())
r = reply(s)
check(r.startswith("RTSP/1.0 405 Method Not Allowed\r\nCSeq: 3\r\n"), "RECORD: %r" % r)

# PLAY of an unknown session: 454, and the connection stays open.
s.sendall(b"PLAY %s RTSP/1.0\r\nCSeq: 4\r\nSession: DEADBEEF\r\n\r\n" % URL.encode())
r = reply(s)
check(r.startswith("RTSP/1.0 454 Session Not Found\r\nCSeq: 4\r\n"), "unknown session: %r" % r)
s.sendall(b"OPTIONS * RTSP/1.0\r\nCSeq: 5\r\n\r\n")
r = reply(s)
check(r.startswith("RTSP/1.0 200 OK\r\nCSeq: 5\r\n"), "connection closed after 454: %r" % r)

# A request in two TCP segments 200 ms apart: exactly one reply.
s.sendall(b"OPTIONS * RTSP/1.0\r\nCS")
time.sleep(0.2)
s.sendall(b"eq: 6\r\n\r\n")
data = read_for(s, 0.6).decode(errors="replace")
check(data.count("RTSP/1.0 ") == 1 and "CSeq: 6\r\n" in data, "split request: %r" % data)

# An RTCP frame glued in front of GET_PARAMETER is skipped, the request answered.
s.sendall(b"SETUP %s/track1 RTSP/1.0\r\nCSeq: 7\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"
          % URL.encode())
r = reply(s)
m = re.search(r"Session: ([0-9A-F]{8})\r\n", r)
check(r.startswith("RTSP/1.0 200 OK") and m, "interleaved SETUP: %r" % r)
if m:
    rtcp = b"$\x01\x00\x08" + bytes([0x81, 0xC9, 0x00, 0x01, 0, 0, 0, 1])
    s.sendall(rtcp + b"GET_PARAMETER %s RTSP/1.0\r\nCSeq: 8\r\nSession: %s\r\n\r\n" % (URL.encode(), m.group(1).encode()))
    r = reply(s)
    check(r.startswith("RTSP/1.0 200 OK\r\nCSeq: 8\r\n") and ("Session: %s\r\n" % m.group(1)) in r,
          "GET_PARAMETER behind an RTCP frame: %r" % r)
s.close()

# 100 connections opened and closed leave threads and descriptors at their baseline.
time.sleep(0.3)
threads = count_entries("/proc/%d/task" % PID)
fds = count_entries("/proc/%d/fd" % PID)
for i in range(100):
    c = connect()
    c.sendall(b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")
    reply(c)
    c.close()
end = time.time() + 5
while time.time() < end:
    if count_entries("/proc/%d/task" % PID) <= threads and count_entries("/proc/%d/fd" % PID) <= fds:
        break
    time.sleep(0.1)
check(count_entries("/proc/%d/task" % PID) <= threads,
      "threads %d after 100 connections, %d before" % (count_entries("/proc/%d/task" % PID), threads))
check(count_entries("/proc/%d/fd" % PID) <= fds,
      "descriptors %d after 100 connections, %d before" % (count_entries("/proc/%d/fd" % PID), fds))

sys.exit(1 if failures else 0)
