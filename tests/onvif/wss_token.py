#!/usr/bin/python3
"""Prints the WS-Security password digest of a UsernameToken:
Base64(SHA-1(nonce bytes + Created + password)).

Usage: wss_token.py NONCE_BASE64 CREATED PASSWORD
"""
import base64
import hashlib
import sys

nonce, created, password = sys.argv[1:4]
raw = base64.b64decode(nonce, validate=True)
digest = hashlib.sha1(raw + created.encode() + password.encode()).digest()
print(base64.b64encode(digest).decode())
