#!/usr/bin/python3
"""A pyftpdlib server on 127.0.0.1 for the FTP upload tests, with the odd behaviours of
servers met in the field.

Usage: ftp_server.py ROOT PORT_FILE LOG_FILE USER PASSWORD [MODE...]
  MODE masquerade  PASV names 127.0.0.2 and EPSV is refused
       nlst550     NLST of an empty folder answers 550
       stall-stor  STOR is accepted, then the server never answers again
       hugenlst    NLST lists 2.4 MB of names
       port=N      listen on port N (a restarted server)
The bound port is written to PORT_FILE; every command received ("CMD arg") and every reply
code is appended to LOG_FILE, one a line.
"""
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

root, port_file, log_file, user, password = sys.argv[1:6]
modes = set(sys.argv[6:])
log = open(log_file, "a", buffering=1)


class Handler(FTPHandler):
    def pre_process_command(self, line, cmd, arg):
        log.write(f"{cmd} {arg or ''}".rstrip() + "\n")
        if cmd == "EPSV" and "masquerade" in modes:
            self.respond("500 EPSV not understood.")
            return
        if cmd == "NLST" and "nlst550" in modes:
            import os
            if not os.listdir(self.fs.ftp2fs(self.fs.cwd)):
                self.respond("550 No files found.")
                return
        if cmd == "STOR" and "stall-stor" in modes:
            # Answers nothing from now on and keeps the connection open.
            self.close_when_done = lambda: None
            self.respond = lambda *a, **k: None
            self.sleeping = True
            return
        super().pre_process_command(line, cmd, arg)

    def ftp_NLST(self, path):
        if "hugenlst" in modes:
            self.push_dtp_data(b"".join(b"name%07d\r\n" % i for i in range(200000)), cmd="NLST")
            return path
        return super().ftp_NLST(path)

    def respond(self, resp, logfun=None):
        if getattr(self, "sleeping", False):
            return
        log.write(f"> {resp[:3]}\n")
        super().respond(resp)


auth = DummyAuthorizer()
auth.add_user(user, password, root, perm="elradfmwMT")
Handler.authorizer = auth
if "masquerade" in modes:
    Handler.masquerade_address = "127.0.0.2"
port = next((int(m[5:]) for m in modes if m.startswith("port=")), 0)
server = FTPServer(("127.0.0.1", port), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.socket.getsockname()[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever(handle_exit=True)
