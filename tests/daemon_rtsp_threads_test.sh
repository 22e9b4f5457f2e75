#!/usr/bin/env bash
# The daemon on a sandbox board while twenty RTSP clients join and leave its
# main stream fifty times each: its thread count stays bounded and returns to
# where it was (daemon_rtsp_threads.py judges).
set -euo pipefail

src=${HOVAR_SOURCE_DIR:?}
bin=${HOVAR_BINARY_DIR:?}
py=/usr/bin/python3
work=$(mktemp -d /tmp/hovar-rtsp-threads-XXXXXX)
pid=
cleanup() {
  [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [ ! -f "$work/board/hovar.log" ] || tail -40 "$work/board/hovar.log" >&2
  exit 1
}

# shellcheck source=support/test_port.sh
. "$HOVAR_SOURCE_DIR/tests/support/test_port.sh"
reserve_port port
board=$work/board
"$bin/sim/board/hovar-board" "$board" >/dev/null
# The factory file is read-only on a device; on this sandbox it only moves the RTSP port.
config=$board/zorva/config.json
chmod u+w "$config"
"$py" - "$config" "$port" <<'PY'
import json, sys
path, port = sys.argv[1], int(sys.argv[2])
tree = json.load(open(path))
tree.setdefault("streamd", {})["port_rtsp"] = port
json.dump(tree, open(path, "w"), indent=1)
PY
chmod a-w "$config"

(cd "$board" && exec env -i HOVAR_ROOT="$board" PATH=/usr/sbin:/usr/bin:/sbin:/bin "$bin/src/hovar" \
  >"$board/hovar.log" 2>&1) &
pid=$!
# Ready once every service has started and the port takes connections; a loaded 2-core machine
# running the sanitizer build needs tens of seconds for that, so the bound is generous.
ready_by=$((SECONDS + 90))
while [ "$SECONDS" -lt "$ready_by" ]; do
  grep -q 'starting service upnp' "$board/hovar.log" 2>/dev/null && \
    "$py" -c "import socket; socket.create_connection(('127.0.0.1', $port), timeout=5)" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || fail "the daemon exited"
  sleep 0.2
done
"$py" -c "import socket; socket.create_connection(('127.0.0.1', $port), timeout=5)" ||
  fail "the daemon does not listen on RTSP port $port"

"$py" "$src/tests/daemon_rtsp_threads.py" "$pid" "$port" || fail "thread count"
