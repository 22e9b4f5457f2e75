#!/usr/bin/python3
"""The web page's control channel as a user drives it: logs in at
/get_user_info (the challenge comes in Z-Authenticate, the answer is Python's
own Digest code), opens ws://HOST/ws, names the session, sends each MESSAGE
(a JSON object) and prints the answer to each, one JSON line per message.

usage: control_channel.py HOST USER PASSWORD MESSAGE...
"""
import asyncio
import json
import sys
import urllib.error
import urllib.request

import websockets


def login(host, user, password):
    url = f"http://{host}/get_user_info"
    try:
        urllib.request.urlopen(url, timeout=10)
        sys.exit("no challenge")
    except urllib.error.HTTPError as e:
        challenge = e.headers.get("Z-Authenticate", "")
    chal = urllib.request.parse_keqv_list(
        urllib.request.parse_http_list(challenge[len("Digest "):]))
    mgr = urllib.request.HTTPPasswordMgrWithDefaultRealm()
    mgr.add_password(None, url, user, password)
    auth = urllib.request.HTTPDigestAuthHandler(mgr).get_authorization(
        urllib.request.Request(url), chal)
    req = urllib.request.Request(url, headers={"Authorization": "Digest " + auth})
    urllib.request.urlopen(req, timeout=10).read()
    return chal["nonce"]


async def main(host, user, password, messages):
    session = login(host, user, password)
    async with websockets.connect(f"ws://{host}/ws", origin=f"http://{host}",
                                  open_timeout=10) as ws:
        await ws.send(session)
        for i, text in enumerate(messages, 1):
            msg = json.loads(text)
            msg["id"] = i
            await ws.send(json.dumps(msg))
            while True:
                answer = json.loads(await asyncio.wait_for(ws.recv(), 60))
                if answer.get("id") == i and answer.get("type") == msg["type"]:
                    break
            print(json.dumps(answer), flush=True)


asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]))
