"""Logs in at /get_user_info the way the web page does: the challenge comes in
Z-Authenticate, the answer is a standard Digest Authorization computed by
Python's own urllib code.

usage: digest_login.py URL USER PASSWORD [SCHEME]
prints the status line number, the nonce and the body, one per line.
SCHEME replaces the scheme word of the answer (to try "DIGEST").
"""
import sys
import urllib.error
import urllib.request


def fetch(url, headers=None):
    req = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.headers, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode()


def main():
    url, user, password = sys.argv[1:4]
    scheme = sys.argv[4] if len(sys.argv) > 4 else None
    status, headers, _ = fetch(url)
    challenge = headers.get("Z-Authenticate", "")
    if status != 401 or not challenge.startswith("Digest "):
        print(status, "no challenge", sep="\n")
        return
    mgr = urllib.request.HTTPPasswordMgrWithDefaultRealm()
    mgr.add_password(None, url, user, password)
    handler = urllib.request.HTTPDigestAuthHandler(mgr)
    req = urllib.request.Request(url)
    chal = urllib.request.parse_keqv_list(
        urllib.request.parse_http_list(challenge[len("Digest "):]))
    auth = (scheme or "Digest") + " " + handler.get_authorization(req, chal)
    status, headers, body = fetch(url, {"Authorization": auth})
    print(status, chal.get("nonce", ""), body, sep="\n")


main()
