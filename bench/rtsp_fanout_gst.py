#!/usr/bin/python3
"""The comparator of the RTSP fan-out benchmark: the GStreamer RTSP server serving an H.264
Annex-B file with `filesrc ! h264parse ! rtph264pay`, one pipeline shared by every client.

usage: rtsp_fanout_gst.py --fixture FILE --port PORT [--path /main]

Listens on 127.0.0.1:PORT and prints "ready" once it does; stops on SIGTERM or SIGINT. The file
plays once, paced by the sinks' clock, so it must last as long as the measurement.
"""
import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--path", default="/main")
    args = parser.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    factory = GstRtspServer.RTSPMediaFactory()
    location = args.fixture.replace("\\", "\\\\").replace('"', '\\"')
    # config-interval=-1: parameter sets before every IDR picture, as the fixture has them.
    factory.set_launch(
        f'( filesrc location="{location}" ! h264parse ! '
        "rtph264pay name=pay0 pt=96 config-interval=-1 )")
    # One pipeline for every viewer: the fan-out a general-purpose server offers for a live feed.
    factory.set_shared(True)
    server.get_mount_points().add_factory(args.path, factory)
    if server.attach(None) == 0:
        print(f"rtsp_fanout_gst: cannot listen on port {args.port}", file=sys.stderr)
        return 1

    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, sig, loop.quit)
    print("ready", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
