"""RTSP Digest peers for the test: a challenge flood, a recording proxy, a
replayer of recorded requests, and a hand-made answer."""
import argparse
import hashlib
import re
import socket
import sys
import threading
import time


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def read_reply(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return data.decode(errors="replace")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    m = re.search(rb"Content-Length: (\d+)", head)
    while m and len(body) < int(m.group(1)):
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    return (head + b"\r\n\r\n" + body).decode(errors="replace")


def request(s, method, url, cseq, headers=()):
    s.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (
        method, url, cseq, "".join(h + "\r\n" for h in headers))).encode())
    return read_reply(s)


def flood(a):
    """Unanswered DESCRIBEs on a few connections until killed; each new one reconnects."""
    def run():
        while True:
            try:
                with socket.create_connection((a.host, a.port), 3) as s:
                    s.settimeout(3)
                    for i in range(1 << 30):
                        if not request(s, "DESCRIBE", a.url, i + 1):
                            break
            except OSError:
                time.sleep(0.05)
    for _ in range(a.connections):
        threading.Thread(target=run, daemon=True).start()
    threading.Event().wait()


def proxy(a):
    """Listens on 127.0.0.1:LISTEN, relays to HOST:PORT and appends what clients send to LOG."""
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", a.listen))
    ls.listen(8)
    log = open(a.log, "ab", buffering=0)

    def pump(src, dst, record):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if record:
                    log.write(data)
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    while True:
        c, _ = ls.accept()
        u = socket.create_connection((a.host, a.port), 3)
        threading.Thread(target=pump, args=(c, u, True), daemon=True).start()
        threading.Thread(target=pump, args=(u, c, False), daemon=True).start()


def replay(a):
    """Sends the recorded requests of the given methods that carry credentials,
    in order, on one new connection; prints each method and its status line."""
    text = open(a.log, "rb").read().decode(errors="replace")
    requests = [r for r in text.split("\r\n\r\n") if re.match(r"[A-Z_]+ ", r)]
    s = socket.create_connection((a.host, a.port), 3)
    s.settimeout(3)
    for r in requests:
        method = r.split(" ", 1)[0]
        if method not in a.methods or "\r\nAuthorization: Digest" not in r:
            continue
        qop = "qop=" in r.split("\r\nAuthorization:", 1)[1].split("\r\n", 1)[0]
        s.sendall((r + "\r\n\r\n").encode())
        print(method, "qop" if qop else "no-qop", read_reply(s).split("\r\n", 1)[0])


def answer(a):
    """Takes a challenge for URL, waits, answers it for URI (qop auth or the
    form without); prints the status line of the answered request."""
    with socket.create_connection((a.host, a.port), 3) as s:
        s.settimeout(5)
        challenge = request(s, "DESCRIBE", a.url, 1)
        fields = dict(re.findall(r'(\w+)="([^"]*)"', challenge.split("WWW-Authenticate:", 1)[1]))
        realm, nonce = fields["realm"], fields["nonce"]
        time.sleep(a.delay)
        ha1 = md5(f"{a.user}:{realm}:{a.password}")
        ha2 = md5(f"DESCRIBE:{a.uri}")
        params = [f'username="{a.user}"', f'realm="{realm}"', f'nonce="{nonce}"', f'uri="{a.uri}"']
        if a.qop == "auth":
            nc, cnonce = "00000001", "5ba1dc0e"
            params += [f'response="{md5(f"{ha1}:{nonce}:{nc}:{cnonce}:auth:{ha2}")}"', "qop=auth",
                       f"nc={nc}", f'cnonce="{cnonce}"']
        else:
            params.append(f'response="{md5(f"{ha1}:{nonce}:{ha2}")}"')
        reply = request(s, "DESCRIBE", a.url, 2, ["Authorization: Digest " + ", ".join(params)])
        print(reply.split("\r\n", 1)[0])


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="mode", required=True)
    f = sub.add_parser("flood")
    f.add_argument("host")
    f.add_argument("port", type=int)
    f.add_argument("url")
    f.add_argument("--connections", type=int, default=1)
    x = sub.add_parser("proxy")
    x.add_argument("listen", type=int)
    x.add_argument("host")
    x.add_argument("port", type=int)
    x.add_argument("log")
    r = sub.add_parser("replay")
    r.add_argument("host")
    r.add_argument("port", type=int)
    r.add_argument("log")
    r.add_argument("methods", nargs="+")
    w = sub.add_parser("answer")
    w.add_argument("host")
    w.add_argument("port", type=int)
    w.add_argument("url")
    w.add_argument("user")
    w.add_argument("password")
    w.add_argument("--uri", required=True)
    w.add_argument("--qop", choices=["auth", "none"], default="auth")
    w.add_argument("--delay", type=float, default=0)
    a = p.parse_args()
    {"flood": flood, "proxy": proxy, "replay": replay, "answer": answer}[a.mode](a)


if __name__ == "__main__":
    sys.exit(main())
