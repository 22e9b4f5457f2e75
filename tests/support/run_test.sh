#!/usr/bin/env bash
# usage: run_test.sh NAME COMMAND [ARG...]
# Runs one test command whose exit code 77 means "skipped". On a developer's machine a skip stays
# a skip, and its reason (the command's last line of output) is noted for the run's summary.
# Under CI every peer comes from scripts/install-deps, so a skip is an install fault: it fails.
name=${1:?usage: run_test.sh NAME COMMAND [ARG...]}
shift
log=$(mktemp "/tmp/hovar-test-$name-XXXXXX")
# A test script run by bash traces its commands to descriptor 9, kept apart from its output: a
# failed test shows its last steps, even one that ended without a word. A script that runs
# itself again (in a namespace of its own) passes -x on while BASH_XTRACEFD is set.
trace=$(mktemp "/tmp/hovar-trace-$name-XXXXXX")
if [ "$1" = bash ]; then
  shift
  set -- env BASH_XTRACEFD=9 bash -x "$@"
fi
# The steps before the exit trap's cleanup began, where the test went wrong; all of the end
# when there was none.
last_steps() {
  local end
  end=$(grep -nm1 -E '^\++ (tb_cleanup|loopback_daemon_cleanup)$' "$trace" | cut -d: -f1)
  echo "--- the test's last traced steps${end:+ before its cleanup}:"
  if [ -n "$end" ]; then head -n "$((end - 1))" "$trace"; else cat "$trace"; fi | tail -n 40 | cut -c1-300
}
child=
# ctest ends a test that overran its time with SIGTERM; pass it on and keep the output.
finish() {
  [ -z "$child" ] || { kill -TERM "$child" 2>/dev/null; wait "$child" 2>/dev/null; }
  cat "$log"
  echo "FAIL: the test's runner got SIGTERM or SIGINT (ctest's time limit, or a stray signal)"
  last_steps
  rm -f "$log" "$trace"
  exit 124
}
trap finish TERM INT
"$@" >"$log" 2>&1 </dev/null 9>"$trace" &
child=$!
wait "$child"
rc=$?
child=
cat "$log"
# A script ended by a signal says nothing itself: say which one, so that such an end is told
# apart from a failure of its own (another process's cleanup may signal a reused PID).
if [ "$rc" -gt 128 ] && [ "$rc" -lt 160 ]; then
  echo "FAIL: the test's script was ended by SIG$(kill -l $((rc - 128)))"
elif [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ]; then
  echo "FAIL: the test's script ended with status $rc"
fi
[ "$rc" -eq 0 ] || [ "$rc" -eq 77 ] || last_steps
reason=$(grep -v '^[[:space:]]*$' "$log" | tail -n 1)
rm -f "$log" "$trace"
if [ "$rc" -eq 77 ]; then
  if [ -n "${CI:-}" ] && [ "${CI}" != false ]; then
    echo "FAIL: skipped under CI (${reason:-no reason given}): every peer must come from scripts/install-deps"
    exit 1
  fi
  [ -z "${HOVAR_BINARY_DIR:-}" ] || echo "$name: ${reason:-no reason given}" >>"$HOVAR_BINARY_DIR/Testing/skipped.txt"
fi
exit "$rc"
