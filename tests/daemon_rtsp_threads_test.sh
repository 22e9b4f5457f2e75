#!/usr/bin/env bash
# The daemon on a sandbox board while twenty RTSP clients join and leave its
# main stream fifty times each: its thread count stays bounded and returns to
# where it was (daemon_rtsp_threads.py judges).
set -euo pipefail

src=${HOVAR_SOURCE_DIR:?}
bin=${HOVAR_BINARY_DIR:?}
py=/usr/bin/python3
. "$src/tests/support/loopback_daemon.sh"
loopback_daemon_setup rtsp-threads
start_loopback_daemon

"$py" "$src/tests/daemon_rtsp_threads.py" "$pid" "$port" || fail "thread count"
