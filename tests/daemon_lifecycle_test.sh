#!/usr/bin/env bash
# The daemon on a sandbox board: start order, stop order, exit codes, and the
# refusal to start without its factory configuration or roles.
set -euo pipefail

bin=${HOVAR_BINARY_DIR:?}
. "${HOVAR_SOURCE_DIR:?}/tests/support/own_child.sh"
work=$(mktemp -d /tmp/hovar-lifecycle-XXXXXX)
pid=
cleanup() {
  [ -z "$pid" ] || signal_child KILL "$pid"
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [ ! -f "$work/out" ] || tail -40 "$work/out" >&2
  exit 1
}

order=(rtsp network ddns http ftp ntp onvif pppoe pwm reset sdcard ssh streamd snmp p2p watchdog upnp)

names_after() {  # prints the service names of lines "<prefix> NAME", in order
  sed 's/\x1b\[[0-9;]*m//g' "$work/out" | grep -oE "$1 [a-z0-9]+" | awk '{print $NF}' | tr '\n' ' '
}

# True once process $1 catches SIGINT and SIGTERM (bits 1 and 14 of its caught-signal mask).
catches_stop_signals() {
  local caught
  caught=$(awk '/^SigCgt:/ {print $2}' "/proc/$1/status" 2>/dev/null) || return 1
  [ -n "$caught" ] && (( (16#$caught >> 1) & 1 && (16#$caught >> 14) & 1 ))
}

# The daemon takes SIGINT and SIGTERM over only once every service has started, just after the
# last "starting service" line: a signal sent between the two ends it by its default action.
run_until_started() {
  local board=$1
  (cd "$board" && exec env -i HOVAR_ROOT="$board" "$bin/src/hovar" >"$work/out" 2>&1) &
  pid=$!
  for _ in $(seq 300); do
    grep -q 'starting service upnp' "$work/out" 2>/dev/null && catches_stop_signals "$pid" && return 0
    sleep 0.1
  done
  fail "daemon did not start every service"
}

for sig in TERM INT; do
  board="$work/board-$sig"
  "$bin/sim/board/hovar-board" "$board" >/dev/null
  run_until_started "$board"
  # SIGPIPE is ignored (bit 13 of the ignored-signal mask).
  ignored=$(awk '/^SigIgn:/ {print $2}' "/proc/$pid/status")
  (( (16#$ignored >> 12) & 1 )) || fail "SIGPIPE not ignored (SigIgn $ignored)"
  signal_child "$sig" "$pid"
  # A stop that hangs names the threads still there instead of running into the test's limit.
  for _ in $(seq 300); do own_child "$pid" || break; sleep 0.1; done
  if own_child "$pid"; then
    fail "SIG$sig: still running 30 s after the signal; threads: $(cat /proc/"$pid"/task/*/comm | sort | uniq -c | tr -s ' \n' ' ')"
  fi
  rc=0
  wait "$pid" || rc=$?
  pid=
  [ "$rc" = 0 ] || fail "SIG$sig: exit code $rc"
  [ "$(names_after 'adding service')" = "${order[*]} " ] || fail "SIG$sig: adding order: $(names_after 'adding service')"
  want_stop=$(printf '%s ' "${order[@]}" | sed 's/http //')
  [ "$(names_after 'stopping service')" = "$want_stop" ] || fail "SIG$sig: stop order: $(names_after 'stopping service')"
  grep -q 'hovar emergency shutdown' "$work/out" || fail "SIG$sig: no emergency shutdown line"
done

# Missing factory configuration: exit code 1 before any service.
board="$work/board-nocfg"
"$bin/sim/board/hovar-board" "$board" >/dev/null
rm "$board/zorva/config.json"
rc=0
env -i HOVAR_ROOT="$board" timeout 10 "$bin/src/hovar" >"$work/out" 2>&1 || rc=$?
[ "$rc" = 1 ] || fail "missing factory config: exit code $rc"
grep -q 'failed to load config:' "$work/out" || fail "missing factory config: no log line"
! grep -q 'adding service' "$work/out" || fail "missing factory config: a service was added"

# No roles: the user store cannot be made, exit code 1.
board="$work/board-noroles"
"$bin/sim/board/hovar-board" "$board" >/dev/null
jq -c 'del(.roles)' "$board/zorva/config.json" >"$work/cfg" && cp "$work/cfg" "$board/zorva/config.json"
rc=0
env -i HOVAR_ROOT="$board" timeout 10 "$bin/src/hovar" >"$work/out" 2>&1 || rc=$?
[ "$rc" = 1 ] || fail "no roles: exit code $rc"
! grep -q 'adding service' "$work/out" || fail "no roles: a service was added"
grep -q 'failed to create the user store: section roles: not found' "$work/out" || fail "no roles: no reason given"

# Roles of the wrong type in the user's file: the same, saying why.
board="$work/board-badroles"
"$bin/sim/board/hovar-board" "$board" >/dev/null
echo '{"roles": "admin"}' >"$board/user_data/config.json"
rc=0
env -i HOVAR_ROOT="$board" timeout 10 "$bin/src/hovar" >"$work/out" 2>&1 || rc=$?
[ "$rc" = 1 ] || fail "roles of the wrong type: exit code $rc"
grep -q 'failed to create the user store: section roles: roles is not object' "$work/out" ||
  fail "roles of the wrong type: no reason given"

# A user list of the wrong type: logged, the file kept, the factory users and the owner's
# other sections in use.
board="$work/board-badusers"
"$bin/sim/board/hovar-board" "$board" >/dev/null
bad='{"users": "admin", "log": {"level": 2}}'
printf '%s' "$bad" >"$board/user_data/config.json"
run_until_started "$board"
signal_child TERM "$pid"
wait "$pid" || fail "bad users: exit code $?"
pid=
grep -q 'failed to load user config: section users: .*kept it as /user_data/config.json.unreadable-' \
  "$work/out" || fail "bad users: no error line"
kept=("$board"/user_data/config.json.unreadable-*)
[ "${#kept[@]}" = 1 ] && [ "$(cat "${kept[0]}")" = "$bad" ] || fail "bad users: file not kept whole"
[ "$(jq -c '[.log, (.users | type)]' "$board/user_data/config.json")" = '[{"level":2},"array"]' ] ||
  fail "bad users: user file not rewritten with the factory users: $(cat "$board/user_data/config.json")"
echo ok
