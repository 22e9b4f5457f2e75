#!/usr/bin/env bash
# The SNMP agent of a daemon on a sandbox board, in a network namespace of its
# own, asked with the net-snmp command-line tools (numeric OIDs, no MIB files).
# Live configuration changes go through the real store in snmp-harness.
set -euo pipefail

bin=${HOVAR_BINARY_DIR:?}
[ "$(id -u)" = 0 ] || { echo "skipped: needs root for a network namespace"; exit 77; }
command -v snmpget >/dev/null || { echo "skipped: snmpget is missing"; exit 77; }
export MIBS=

work=$(mktemp -d /tmp/hovar-snmp-XXXXXX)
ns=hovar-snmp-$$
pid=
cleanup() {
  [ -z "$pid" ] || signal_child KILL "$pid"
  [ -z "$pid" ] || wait "$pid" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link add eth0 type veth peer name eth1 # both ends stay in the namespace
ip -n "$ns" link set eth0 up

fail() {
  echo "FAIL: $*" >&2
  [ ! -f "$work/out" ] || grep -a snmp "$work/out" | tail -20 >&2
  exit 1
}

. "${HOVAR_SOURCE_DIR:?}/tests/support/daemon_ns.sh"
in_ns() { ip netns exec "$ns" "$@"; }
agent=127.0.0.1:1161
E=.1.3.6.1.4.1.32473
# A loaded machine may answer late: questions that expect an answer get three tries of
# three seconds. Only checks that expect silence ask once ("Timeout" after one second).
get() { in_ns snmpget -On -t 3 -r 2 "$@" 2>&1 || true; }
get_once() { in_ns snmpget -On -t 1 -r 0 "$@" 2>&1 || true; }
walk() { in_ns snmpwalk -On -t 3 -r 2 "$@" 2>&1 || true; }
v3() { get -v3 -l authPriv -u admin -a MD5 -A "$1" -x DES -X "$2" "$agent" "${@:3}"; }
udp_listening() { in_ns ss -Hlun "sport = :1161" | grep -q .; }
tcp199_listening() { in_ns ss -Hltn "sport = :199" | grep -q .; }
works() { [[ "$(v3 "$1" "$2" .1.3.6.1.2.1.1.5.0)" == *"STRING:"* ]]; }
refused() { [[ "$(v3 "$1" "$2" .1.3.6.1.2.1.1.5.0)" == *"Authentication failure"* ]]; }
boots() { v3 "$1" "$2" -Oqv .1.3.6.1.6.3.10.2.1.2.0; }

board=$(new_board board)
snmp_section() { # snmp_section AUTH PRIV COMMUNITY
  printf '{"enabled": true, "username": "admin", "authpass": "%s", "privpass": "%s", "std_community": "%s"}' "$@"
}
echo "{\"snmp\": $(snmp_section authpass1 privpass1 brevalkor)}" >"$board/user_data/config.json"

# --- the daemon with the section on ---------------------------------------------------------
start_daemon "$board"
wait_for 30 udp_listening || fail "nothing on UDP 1161"
# Ready once the private subtree answers; everything after is judged on a serving agent.
ready() { [ "$(get -v2c -c public -Oqv "$agent" $E)" = '"Zorva Corporation"' ]; }
wait_for 30 ready || fail "the agent did not answer within 30 s"
maps_agent() { grep -qE 'hovar-snmp\.so|libnetsnmp' "/proc/$pid/maps"; }
maps_agent || fail "a serving daemon shows no agent module in its maps"

# "public": the private subtree only.
[ "$(get -v2c -c public -Oqv "$agent" $E)" = '"Zorva Corporation"' ] || fail "E: $(get -v2c -c public "$agent" $E)"
[ "$(get -v2c -c public -Oqv "$agent" $E.1)" = '"HV-IPC307"' ] || fail "E.1: $(get -v2c -c public "$agent" $E.1)"
# The walk ends at the end of the view.
oids=$(walk -v2c -c public "$agent" $E | grep -v "No more variables left" | cut -d' ' -f1 | tr '\n' ' ')
want=$(for i in $(seq 1 10); do printf '%s.%d ' $E "$i"; done)
[ "$oids" = "$want" ] || fail "walk of E: $oids"
[[ "$(get -v2c -c public "$agent" .1.3.6.1.2.1.1.1.0)" == *"No Such Object"* ]] || fail "public sees sysDescr (v2c)"
[[ "$(get -v1 -c public "$agent" .1.3.6.1.2.1.1.1.0)" == *"noSuchName"* ]] || fail "public sees sysDescr (v1)"

# The standard access string: system, interfaces, storage; no processes, no private subtree.
[[ "$(walk -v2c -c brevalkor "$agent" .1.3.6.1.2.1.1)" == *".1.3.6.1.2.1.1.1.0 = STRING"* ]] || fail "system group"
[[ "$(walk -v2c -c brevalkor "$agent" .1.3.6.1.2.1.2.2.1.2)" == *'"eth0"'* ]] || fail "ifTable without eth0"
[[ "$(walk -v2c -c brevalkor "$agent" .1.3.6.1.2.1.25.2)" == *".1.3.6.1.2.1.25.2.3.1."* ]] || fail "hrStorage"
swrun=$(walk -v2c -c brevalkor "$agent" .1.3.6.1.2.1.25.4)
[[ "$swrun" != *".1.3.6.1.2.1.25.4.2"* ]] || fail "hrSWRun served: $swrun"
[[ "$(get -v2c -c brevalkor "$agent" $E.1)" == *"No Such Object"* ]] || fail "the standard string sees E.1"

# v3: authPriv with MD5 and DES only.
works authpass1 privpass1 || fail "v3 sysName: $(v3 authpass1 privpass1 .1.3.6.1.2.1.1.5.0)"
[[ "$(v3 authpass1 privpass1 $E.1)" == *"HV-IPC307"* ]] || fail "v3 E.1"
refused wrongpass1 privpass1 || fail "a wrong pass phrase: $(v3 wrongpass1 privpass1 .1.3.6.1.2.1.1.5.0)"
noPriv=$(get -v3 -l authNoPriv -u admin -a MD5 -A authpass1 "$agent" .1.3.6.1.2.1.1.5.0)
[[ "$noPriv" != *"STRING:"* ]] || fail "authNoPriv answered: $noPriv"
boots1=$(boots authpass1 privpass1)
[[ "$boots1" =~ ^[0-9]+$ ]] || fail "engine boots: $boots1"

# Uptime is live.
start=$SECONDS
up1=$(get -v2c -c public -Oqv "$agent" $E.4 | tr -d '"')
sleep 3
up2=$(get -v2c -c public -Oqv "$agent" $E.4 | tr -d '"')
d=$((up2 - up1)) elapsed=$((SECONDS - start))
[ "$d" -ge 2 ] && [ "$d" -le $((elapsed + 1)) ] || fail "uptime $up1 then $up2 in $elapsed s"

tcp199_listening && fail "TCP 199 listens"
[ -f "$board/user_data/snmp/hovar.conf" ] || fail "no state file in the board's state folder"
[ -z "$(ls "$board"/*.conf 2>/dev/null)" ] || fail "state files in the working folder"
log_has "Cannot find module" && fail "MIB file noise in the log"
stop_daemon || fail "exit code"

# --- changes through the store ----------------------------------------------------------------
mkfifo "$work/in"
(cd "$board" && exec ip netns exec "$ns" env -i HOVAR_ROOT="$board" PATH=/usr/bin:/bin \
  "$bin/src/services/snmp/snmp-harness" <"$work/in" >"$work/harness" 2>"$work/out") &
pid=$!
exec 7>"$work/in"
wait_for 30 udp_listening || fail "harness: nothing on UDP 1161"
wait_for 30 ready || fail "harness: the agent did not answer within 30 s"
answers() { grep -c '^set ' "$work/harness" || true; }
set_snmp() { # set_snmp JSON: one change; prints the store's answer
  local before
  before=$(answers)
  echo "{\"snmp\": $1}" >&7
  wait_for 30 eval '[ "$(answers)" -gt "$before" ]' || fail "harness did not answer"
  grep '^set ' "$work/harness" | tail -1
}
# How long each change's call to the store took: the agent restarts on its own thread, so the
# call answers at once. Judged by the fastest of the changes, as a loaded machine can hold up any
# one call, where a call that waited for the agent would make every one slow.
store_ms=()
change() { # change WHAT JSON: one change that must be taken; keeps its call's time
  local answer
  answer=$(set_snmp "$2")
  [[ "$answer" =~ ^set\ ok\ ([0-9]+)$ ]] || fail "$1: $answer"
  store_ms+=("${BASH_REMATCH[1]}")
}
change "authpass change" "$(snmp_section authpass2 privpass1 brevalkor)"
wait_for 10 works authpass2 privpass1 || fail "the new pass phrase does not work within 10 s"
refused authpass1 privpass1 || fail "the old pass phrase still works"

change "community change" "$(snmp_section authpass2 privpass1 newcommunity)"
wait_for 10 eval '[[ "$(get -v2c -c newcommunity "$agent" .1.3.6.1.2.1.1.5.0)" == *STRING:* ]]' ||
  fail "the new access string gets no answer"
[[ "$(get_once -v2c -c brevalkor "$agent" .1.3.6.1.2.1.1.5.0)" == *"Timeout"* ]] || fail "the old access string answered"
change "empty community" "$(snmp_section authpass2 privpass1 "")"
fastest=$(printf '%s\n' "${store_ms[@]}" | sort -n | head -n 1)
[ "$fastest" -lt 500 ] || fail "the store's calls waited ${store_ms[*]} ms"
wait_for 10 eval '[[ "$(get_once -v2c -c newcommunity "$agent" .1.3.6.1.2.1.1.5.0)" == *"Timeout"* ]]' ||
  fail "an emptied access string answered"
[[ "$(get_once -v2c -c "" "$agent" .1.3.6.1.2.1.1.5.0)" == *"Timeout"* ]] || fail "the empty access string answered"

answer=$(set_snmp "$(snmp_section 1234567 privpass1 brevalkor)")
[[ "$answer" == "set error"*authpass* ]] || fail "a 7-character pass phrase: $answer"
works authpass2 privpass1 || fail "a refused change touched the agent"
exec 7>&-
wait "$pid" || fail "harness exit code"
pid=

# --- the daemon again: the stored change holds, the boot count grew ----------------------------
start_daemon "$board"
wait_for 30 udp_listening || fail "nothing on UDP 1161 after the restart"
wait_for 30 ready || fail "the agent did not answer within 30 s after the restart"
works authpass2 privpass1 || fail "the changed pass phrase after a restart"
refused authpass1 privpass1 || fail "the old pass phrase after a restart"
boots2=$(boots authpass2 privpass1)
[ "$boots2" -gt "$boots1" ] || fail "engine boots $boots1 then $boots2"
stop_daemon || fail "exit code"

# --- an empty privacy pass phrase: no agent ------------------------------------------------------
echo "{\"snmp\": $(snmp_section authpass1 "" brevalkor)}" >"$board/user_data/config.json"
start_daemon "$board"
wait_for 30 log_has "SNMP disabled" || fail "no 'SNMP disabled'"
log_has "no SNMP security settings are set" || fail "no 'no SNMP security settings are set'"
sleep 0.5
udp_listening && fail "UDP 1161 listens without security settings"
# The agent library is opened only to serve.
maps_agent && fail "a daemon without an agent maps the agent library"
tcp199_listening && fail "TCP 199 listens"
stop_daemon || fail "exit code"
echo ok
