"""paramiko checks of the SSH service, one per sub-command; each prints what
it saw and exits non-zero when the server misbehaved.

  ssh_client.py exec   HOST PORT USER PASSWORD COMMAND   -> JSON {out, err, status}
  ssh_client.py shell  HOST PORT USER PASSWORD           -> the tty and TERM the shell reports
  ssh_client.py login  HOST PORT USER PASSWORD           -> "ok", or "refused SECONDS"
  ssh_client.py logins HOST PORT USER PASSWORD N         -> N logins, three at a time, each running "true"
  ssh_client.py crowd  HOST PORT USER PASSWORD           -> idle connections make room for logins
  ssh_client.py sessions HOST PORT USER PASSWORD         -> ten session channels open, the eleventh refused
  ssh_client.py flood  HOST PORT COUNT                   -> keeps COUNT silent connections open until killed
"""
import concurrent.futures
import json
import re
import socket
import sys
import time

import paramiko


def connect(host, port, user, password, timeout=20):
    c = paramiko.SSHClient()
    c.set_missing_host_key_policy(paramiko.AutoAddPolicy())
    c.connect(host, port=port, username=user, password=password, look_for_keys=False,
              allow_agent=False, timeout=timeout, banner_timeout=timeout, auth_timeout=timeout)
    return c


def run(c, command):
    chan = c.get_transport().open_session()
    # A command that started is answered with success, whatever its exit code.
    chan.exec_command(command)
    out = chan.makefile("rb").read().decode()
    err = chan.makefile_stderr("rb").read().decode()
    status = chan.recv_exit_status()
    chan.close()
    return out, err, status


def cmd_exec(host, port, user, password, command):
    c = connect(host, port, user, password)
    out, err, status = run(c, command)
    c.close()
    print(json.dumps({"out": out, "err": err, "status": status}))


def read_until(chan, pattern, timeout=10):
    buf = ""
    deadline = time.time() + timeout
    while time.time() < deadline:
        m = re.search(pattern, buf)
        if m:
            return m
        if chan.recv_ready():
            buf += chan.recv(4096).decode(errors="replace")
        else:
            time.sleep(0.02)
    raise SystemExit("no %r in shell output: %r" % (pattern, buf))


def cmd_shell(host, port, user, password):
    c = connect(host, port, user, password)
    chan = c.invoke_shell()
    chan.send("tty\n")
    print(read_until(chan, r"(/dev/pts/\d+)").group(1))
    chan.send("echo TERM=$TERM.\n")
    print(read_until(chan, r"TERM=(\w+)\.").group(1))
    chan.close()
    c.close()


def cmd_login(host, port, user, password):
    start = time.time()
    try:
        connect(host, port, user, password).close()
        print("ok")
    except paramiko.AuthenticationException:
        print("refused %.1f" % (time.time() - start))


def one_login(host, port, user, password):
    c = connect(host, port, user, password)
    status = run(c, "true")[2]
    c.close()
    return status == 0


def cmd_logins(host, port, user, password, n):
    # As many at once as one address may have waiting for their login: a further one would
    # push out the oldest.
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        done = list(pool.map(lambda _: one_login(host, port, user, password), range(int(n))))
    print(sum(done))
    if not all(done):
        raise SystemExit("a login failed")


def idle(host, port):
    s = socket.create_connection((host, port), timeout=5)
    return s


def closed_by_server(s):
    s.settimeout(5)
    try:
        while s.recv(4096):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def cmd_crowd(host, port, user, password):
    port = int(port)
    # Idle connections from one address hold a few slots: every newcomer is greeted, and the
    # oldest of the address make room for it ...
    idle_socks = []
    for _ in range(6):
        s = idle(host, port)
        if not s.recv(64).startswith(b"SSH-2.0-ZORVA"):
            raise SystemExit("an idle connection got no banner")
        idle_socks.append(s)
    for s in idle_socks[:3]:
        if not closed_by_server(s):
            raise SystemExit("an older idle connection was kept for a newcomer")
    # ... so they do not keep a real login out.
    start = time.time()
    one_login(host, port, user, password)
    print("login beside idle: %.1f s" % (time.time() - start))
    if time.time() - start > 5:
        raise SystemExit("the login took too long")
    for s in idle_socks:
        s.close()


def cmd_flood(host, port, count):
    """Keeps count silent connections open, opening a new one for each the server closes, until
    killed; prints "ready" once the first count are open."""
    import selectors
    sel = selectors.DefaultSelector()

    def add():
        s = socket.create_connection((host, port), timeout=5)
        sel.register(s, selectors.EVENT_READ)

    for _ in range(int(count)):
        add()
    print("ready", flush=True)
    while True:
        for key, _ in sel.select():
            try:
                data = key.fileobj.recv(4096)
            except OSError:
                data = b""
            if not data:
                sel.unregister(key.fileobj)
                key.fileobj.close()
                add()


def cmd_sessions(host, port, user, password):
    c = connect(host, port, user, password)
    t = c.get_transport()
    chans = [t.open_session() for _ in range(10)]
    try:
        t.open_session()
        raise SystemExit("an eleventh session channel was opened")
    except paramiko.ChannelException as e:
        print("eleventh refused: %s" % e)
    chans[0].close()
    out, _, status = run(c, "echo again")  # a closed one makes room
    if out != "again\n" or status != 0:
        raise SystemExit("no session after one closed: %r %r" % (out, status))
    c.close()


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    args[1] = int(args[1])
    {"exec": cmd_exec, "shell": cmd_shell, "login": cmd_login, "logins": cmd_logins,
     "crowd": cmd_crowd, "sessions": cmd_sessions, "flood": cmd_flood}[cmd](*args)
