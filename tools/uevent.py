#!/usr/bin/env python3
"""Sends one kernel-style device event (uevent) to the kernel's event group of
the netlink socket NETLINK_KOBJECT_UEVENT, in the current network namespace,
as the kernel announces a block device. Needs CAP_NET_ADMIN (root).

usage: uevent.py ACTION DEVPATH [--subsystem S] [--libudev] [--env KEY=VALUE ...]
"""
import argparse
import os
import socket
import struct

NETLINK_KOBJECT_UEVENT = 15
KERNEL_GROUP = 1


def message(action, devpath, subsystem, extra, libudev):
    name = devpath.rsplit("/", 1)[-1]
    env = [
        "ACTION=" + action,
        "DEVPATH=" + devpath,
        "SUBSYSTEM=" + subsystem,
        "MAJOR=179",
        "MINOR=" + ("1" if name.endswith("p1") else "0"),
        "DEVNAME=" + name,
        "DEVTYPE=" + ("partition" if name.endswith("p1") else "disk"),
        "SEQNUM=%d" % (os.getpid() & 0xFFFF),
    ] + extra
    body = ("%s@%s\0" % (action, devpath) + "\0".join(env) + "\0").encode()
    if libudev:
        # udev's relay: its tag, then a binary header, then the properties.
        header = b"libudev\0" + struct.pack("<IIIIIIII", 0xFEEDCAFE, 40, 40, len(body), 0, 0, 0, 0)
        return header + body
    return body


def main():
    p = argparse.ArgumentParser()
    p.add_argument("action")
    p.add_argument("devpath")
    p.add_argument("--subsystem", default="block")
    p.add_argument("--libudev", action="store_true")
    p.add_argument("--env", action="append", default=[])
    a = p.parse_args()
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_KOBJECT_UEVENT)
    s.bind((0, 0))
    s.sendto(message(a.action, a.devpath, a.subsystem, a.env, a.libudev), (0, KERNEL_GROUP))
    s.close()


if __name__ == "__main__":
    main()
