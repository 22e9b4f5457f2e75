# Shell helpers for end-to-end tests that run the daemon on a sandbox board in
# a network namespace of their own. The sourcing script sets bin (the build
# folder), work (its scratch folder), ns (the namespace) and fail; pid holds
# the running daemon; the daemon's output goes to $work/out.

# shellcheck source=own_child.sh
. "${HOVAR_SOURCE_DIR:?}/tests/support/own_child.sh"
# shellcheck source=poll.sh
. "${HOVAR_SOURCE_DIR:?}/tests/support/poll.sh"

wait_for() {  # wait_for SECONDS COMMAND...: true once COMMAND succeeds
  poll_until "$@"
}

# The daemon's output without its colours.
log_text() { sed 's/\x1b\[[0-9;]*m//g' "$work/out"; }

# Not log_text | grep -q: under pipefail a grep that ends early fails the pipe with SIGPIPE.
log_has() { grep -qF -- "$1" <(log_text); }

start_daemon() {  # start_daemon BOARD: returns once every service has started
  local board=$1
  : >"$work/out"
  (cd "$board" && exec ip netns exec "$ns" env -i HOVAR_ROOT="$board" PATH=/usr/bin:/bin \
     "$bin/src/hovar" >"$work/out" 2>&1) &
  pid=$!
  wait_for 60 log_has 'starting service upnp' || fail "daemon did not start every service"
}

stop_daemon() {  # SIGTERM, then the daemon's exit code
  signal_child TERM "$pid"
  local rc=0
  wait "$pid" || rc=$?
  pid=
  return $rc
}

new_board() {  # new_board NAME: makes $work/NAME and prints its path
  local board=$work/$1
  "$bin/sim/board/hovar-board" "$board" >/dev/null
  echo "$board"
}
