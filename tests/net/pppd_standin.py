#!/usr/bin/python3
"""Stand-in for the board's /usr/sbin/pppd (installed into a sandbox board).

Records its arguments and the options file under the board's run/ folder
(pppd-argv, pppd-options), then does what the link-up hook does: sends the
report in run/pppd-report.json (when there is one) to the socket beside the
options file, as one JSON object. Waits for SIGTERM and records it
(run/pppd-exit: "SIGTERM").
"""
import os
import signal
import socket
import sys
import time

board = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(sys.argv[0]))))
run = os.path.join(board, "run")


def record(name, text):
    with open(os.path.join(run, name), "w") as f:
        f.write(text)


def on_term(*_):
    record("pppd-exit", "SIGTERM\n")
    sys.exit(0)


signal.signal(signal.SIGTERM, on_term)
record("pppd-argv", "\n".join(sys.argv[1:]) + "\n")
options = sys.argv[2] if len(sys.argv) > 2 and sys.argv[1] == "file" else ""
if options:
    record("pppd-options", open(options).read())
report = os.path.join(run, "pppd-report.json")
if options and os.path.exists(report):
    sock = os.path.join(os.path.dirname(options), "pppoe.sock")
    for _ in range(50):
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(sock)
            s.sendall(open(report, "rb").read())
            s.close()
            break
        except OSError:
            time.sleep(0.1)
while True:
    signal.pause()
