"""HTTP Digest clients for the checker's tests.

  digest_client.py urllib URL USER PASSWORD
      urllib's HTTPDigestAuthHandler fetches URL; prints the status, then the body.
  digest_client.py manual URL USER PASSWORD [--scheme WORD] [--qop auth|none|auth-no-nc]
                    [--repeat N] [--delay SECONDS]
      Fetches the challenge, waits, builds the Authorization header by hand
      with hashlib, sends it N times on fresh connections; prints one status
      a line.
"""
import argparse
import hashlib
import http.client
import re
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

TIMEOUT = 10


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def get(url, headers):
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=TIMEOUT)
    conn.request("GET", parts.path, headers=headers)
    resp = conn.getresponse()
    resp.read()
    conn.close()
    return resp


def run_urllib(args):
    mgr = urllib.request.HTTPPasswordMgrWithDefaultRealm()
    mgr.add_password(None, args.url, args.user, args.password)
    opener = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(mgr))
    try:
        with opener.open(args.url, timeout=TIMEOUT) as resp:
            print(resp.status)
            print(resp.read().decode())
    except urllib.error.HTTPError as err:
        print(err.code)


def run_manual(args):
    challenge = get(args.url, {}).getheader("WWW-Authenticate", "")
    fields = dict(re.findall(r'(\w+)="([^"]*)"', challenge))
    realm, nonce = fields["realm"], fields["nonce"]
    time.sleep(args.delay)
    uri = urllib.parse.urlsplit(args.url).path
    ha1 = md5(f"{args.user}:{realm}:{args.password}")
    ha2 = md5(f"GET:{uri}")
    params = [f'username="{args.user}"', f'realm="{realm}"', f'nonce="{nonce}"', f'uri="{uri}"']
    if args.qop == "none":
        params.append(f'response="{md5(f"{ha1}:{nonce}:{ha2}")}"')
    else:
        nc, cnonce = "00000001", "0a4f113b"
        params.append(f'response="{md5(f"{ha1}:{nonce}:{nc}:{cnonce}:auth:{ha2}")}"')
        params += ["qop=auth", f'cnonce="{cnonce}"']
        if args.qop == "auth":
            params.append(f"nc={nc}")
    header = f"{args.scheme} " + ", ".join(params)
    for _ in range(args.repeat):
        print(get(args.url, {"Authorization": header}).status)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["urllib", "manual"])
    parser.add_argument("url")
    parser.add_argument("user")
    parser.add_argument("password")
    parser.add_argument("--scheme", default="Digest")
    parser.add_argument("--qop", choices=["auth", "none", "auth-no-nc"], default="auth")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--delay", type=float, default=0)
    args = parser.parse_args()
    (run_urllib if args.mode == "urllib" else run_manual)(args)


if __name__ == "__main__":
    sys.exit(main())
