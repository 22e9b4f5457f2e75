#!/usr/bin/env bash
# The daemon on a sandbox board with an H.264 main and an H.265 sub stream:
# clients that join either while it runs start at the packet their RTP-Info
# names, with a key frame, over UDP and TCP; ffprobe joining the H.265 stream
# reads it without error (daemon_rtsp_join.py judges).
set -euo pipefail

src=${HOVAR_SOURCE_DIR:?}
bin=${HOVAR_BINARY_DIR:?}
py=/usr/bin/python3
. "$src/tests/support/loopback_daemon.sh"
loopback_daemon_setup rtsp-join
start_loopback_daemon 'tree["videod"]["streams"]["sub_stream"]["codec"] = "h265"'

"$py" "$src/tests/daemon_rtsp_join.py" "$port" main:h264 sub:h265 || fail "joining clients"
