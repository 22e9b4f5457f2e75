#!/usr/bin/python3
"""POSTs a SOAP body with HTTP Digest credentials through urllib's digest handler
(which answers the camera's 401 challenge), and prints the status on the first
line and the reply after it.

Usage: soap_digest.py URL USER PASSWORD BODY-FILE
"""
import sys
import urllib.error
import urllib.request

url, user, password, body_file = sys.argv[1:5]
with open(body_file, "rb") as f:
    body = f.read()
passwords = urllib.request.HTTPPasswordMgrWithDefaultRealm()
passwords.add_password(None, url, user, password)
opener = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(passwords))
request = urllib.request.Request(
    url, data=body, headers={"Content-Type": "application/soap+xml; charset=utf-8"})
try:
    with opener.open(request, timeout=10) as reply:
        status, data = reply.status, reply.read()
except urllib.error.HTTPError as e:
    status, data = e.code, e.read()
print(status)
# A refused login ends in an error of urllib's own, whose body may already be text.
sys.stdout.write(data if isinstance(data, str) else data.decode("utf-8", "replace"))
