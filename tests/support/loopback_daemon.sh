# Shell helpers for end-to-end tests that run the daemon on a sandbox board on
# loopback, in the machine's own network namespace (where it changes nothing).
# The sourcing script sets bin (the build folder) and py, and calls
# loopback_daemon_setup first; pid then holds the daemon, port its RTSP port
# and board its sandbox, and the daemon's output goes to $board/hovar.log.

# shellcheck source=own_child.sh
. "${HOVAR_SOURCE_DIR:?}/tests/support/own_child.sh"

loopback_daemon_setup() {  # loopback_daemon_setup NAME: the scratch folder, the exit trap
  work=$(mktemp -d "/tmp/hovar-$1-XXXXXX")
  board=$work/board
  pid=
  trap loopback_daemon_cleanup EXIT
}

loopback_daemon_cleanup() {
  [ -z "$pid" ] || signal_child KILL "$pid"
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}

fail() {
  echo "FAIL: $*" >&2
  if [ -f "$board/hovar.log" ]; then
    # The start's errors and the RTSP server's own lines scroll out of the tail on a busy start.
    echo "--- errors and RTSP lines:" >&2
    grep -aE 'ERRO|rtsp_service' "$board/hovar.log" | head -20 >&2
    echo "--- the log's last lines:" >&2
    tail -40 "$board/hovar.log" >&2
  fi
  exit 1
}

# start_loopback_daemon [PYTHON]: makes the board, moves the RTSP port to a reserved
# one and runs PYTHON on the factory tree `tree` (the file is read-only on a
# device; on this sandbox only the test changes it); returns once every
# service has started and the port takes connections.
start_loopback_daemon() {
  # shellcheck source=test_port.sh
  . "$HOVAR_SOURCE_DIR/tests/support/test_port.sh"
  reserve_port port
  "$bin/sim/board/hovar-board" "$board" >/dev/null
  local config=$board/zorva/config.json
  chmod u+w "$config"
  "$py" - "$config" "$port" "${1:-}" <<'PY'
import json, sys
path, port, edit = sys.argv[1], int(sys.argv[2]), sys.argv[3]
tree = json.load(open(path))
tree.setdefault("streamd", {})["port_rtsp"] = port
exec(edit)
json.dump(tree, open(path, "w"), indent=1)
PY
  chmod a-w "$config"

  (cd "$board" && exec env -i HOVAR_ROOT="$board" PATH=/usr/sbin:/usr/bin:/sbin:/bin "$bin/src/hovar" \
    >"$board/hovar.log" 2>&1) &
  pid=$!
  # A loaded 2-core machine running the sanitizer build needs tens of seconds
  # to start every service, so the bound is generous.
  local ready_by=$((SECONDS + 90))
  while [ "$SECONDS" -lt "$ready_by" ]; do
    grep -q 'starting service upnp' "$board/hovar.log" 2>/dev/null && \
      "$py" -c "import socket; socket.create_connection(('127.0.0.1', $port), timeout=5)" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || fail "the daemon exited"
    sleep 0.2
  done
  if ! "$py" -c "import socket; socket.create_connection(('127.0.0.1', $port), timeout=5)"; then
    # Where the RTSP service's threads stand, when a debugger is at hand.
    ! command -v gdb >/dev/null ||
      timeout 60 gdb -p "$pid" -batch -ex "thread apply all bt 15" 2>/dev/null |
      awk -v RS= '/"(svc-rtsp|rtsp-[a-z]*)"/' >&2 || true
    fail "the daemon does not listen on RTSP port $port"
  fi
}
