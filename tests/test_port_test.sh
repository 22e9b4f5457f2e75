#!/usr/bin/env bash
# The shell tests' port reservation: two reservations in one shell are apart and each held
# against another process, and the shell's own error output still reaches its caller after
# them (a test's failure message is all that tells what went wrong).
set -euo pipefail

# shellcheck source=support/test_port.sh
. "${HOVAR_SOURCE_DIR:?}/tests/support/test_port.sh"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Run in a child shell whose error output is a file of its own, so that what reaches it is seen.
err=$(mktemp /tmp/hovar-test-port-XXXXXX)
trap 'rm -f "$err"' EXIT
out=$(
  exec 2>"$err"
  reserve_port a
  reserve_port b 2
  echo "the shell still speaks" >&2
  echo "$a $b"
  for p in "$a" "$b" "$((b + 1))"; do
    if flock -n "/tmp/hovar-test-ports/$p" true; then echo "port $p is not held"; fi
  done
)
read -r a b <<<"$out"
unheld=$(sed 1d <<<"$out")
[ -z "$unheld" ] || fail "$unheld"
[ "$((b % 2))" = 0 ] || fail "the pair starts at the odd port $b"
if [ "$a" = "$b" ] || [ "$a" = "$((b + 1))" ]; then fail "both reservations took port $a"; fi
grep -qx "the shell still speaks" "$err" || fail "the shell's error output was lost after reserve_port"
echo "ok: ports $a and $b-$((b + 1)) held; error output kept"
