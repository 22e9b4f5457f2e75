#!/usr/bin/env bash
# The shell tests' waits: a nap starts no process, and a wait never ends before its bound, ends
# as soon as its check holds, and sees a condition that comes true while it waits.
set -euo pipefail

# shellcheck source=support/poll.sh
. "${HOVAR_SOURCE_DIR:?}/tests/support/poll.sh"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Milliseconds since the epoch, from the shell itself.
now_ms() { local t=${EPOCHREALTIME/[.,]/}; echo $((t / 1000)); }

# With no program reachable, a nap still sleeps: it is the shell's own.
t0=$(now_ms)
(PATH=/nonexistent nap 0.3) || fail "a nap needed a program"
(($(now_ms) - t0 >= 300)) || fail "a nap of 0.3 s took $(($(now_ms) - t0)) ms"

t0=$(now_ms)
poll_until 3 true || fail "a check that holds at once failed"
(($(now_ms) - t0 < 3000)) || fail "a check that holds at once waited"

# A false check waits its whole bound: 2 s at ten checks a second, then twice a second.
checks=0
no() { checks=$((checks + 1)); return 1; }
t0=$(now_ms)
! poll_until 4 no || fail "a check that never holds succeeded"
(($(now_ms) - t0 >= 4000)) || fail "a 4 s wait ended after $(($(now_ms) - t0)) ms"
((checks >= 20 && checks <= 30)) || fail "a 4 s wait checked $checks times"

# A check reads its caller's locals, whatever their names, not the wait's.
caller_locals_seen() { [ "$n" = 5 ] && [ "$left" = 5 ] && [ "$step" = 5 ]; }
caller() {
  local n=5 left=5 step=5
  poll_until 1 caller_locals_seen
}
caller || fail "a check saw the wait's own locals, not its caller's"

# A condition that comes true meanwhile, from another process.
flag=$(mktemp -u /tmp/hovar-poll-XXXXXX)
trap 'rm -f "$flag"' EXIT
(nap 2.5 && touch "$flag") &
poll_until 20 test -e "$flag" || fail "a file made meanwhile was not seen"
wait
echo "ok"
