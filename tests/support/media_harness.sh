# Shell helpers for end-to-end tests that run media-harness (the RTSP and media
# services) on a sandbox board. The sourcing script sets bin (the build folder),
# work (its scratch folder), py (the Python interpreter) and fail; start_harness
# sets harness (its PID) and opens descriptor 3 to its input. The harness's log
# goes to $work/harness.log, its answers to $work/answers; stop_harness ends it.

# shellcheck source=own_child.sh
. "${HOVAR_SOURCE_DIR:?}/tests/support/own_child.sh"
# shellcheck source=poll.sh
. "${HOVAR_SOURCE_DIR:?}/tests/support/poll.sh"

start_harness() {  # start_harness BOARD PORT: returns once the RTSP port answers
  local board=$1 port=$2
  mkfifo "$work/in"
  (cd "$board" && exec env HOVAR_ROOT="$board" "$bin/tests/media-harness" <"$work/in" \
    >"$work/answers" 2>"$work/harness.log") &
  harness=$!
  exec 3>"$work/in"
  for _ in $(seq 100); do
    "$py" -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null &&
      return 0
    own_child "$harness" || fail "the harness ended early"
    nap 0.1
  done
  fail "the RTSP port did not open"
}

# stop_harness SECONDS: ends the harness's input; it must then stop within SECONDS and exit 0,
# so that a stop that hangs is reported as such and not as the whole test's time running out.
stop_harness() {
  local rc=0
  exec 3>&-
  timeout "$1" tail --pid="$harness" -f /dev/null || fail "the harness did not stop within $1 s"
  wait "$harness" || rc=$?
  harness=
  [ "$rc" = 0 ] || fail "harness exit code $rc"
}

answers() { grep '^answer: ' "$work/answers" || true; }
answers_above() { [ "$(answers | wc -l)" -gt "$1" ]; }

change() {  # change JSON: one configuration change through the store; waits for its answer
  local before
  before=$(answers | wc -l)
  # A write to the input of a harness that has ended would end this script by SIGPIPE, unexplained.
  own_child "$harness" || fail "change $1: the harness has ended"
  echo "$1" >&3
  # The count goes in as an argument: poll_until's own locals would hide the caller's.
  poll_until 30 answers_above "$before" || fail "change $1: no answer"
  [ "$(answers | tail -1)" = "answer: ok" ] || fail "change $1: $(answers | tail -1)"
}
