#!/usr/bin/env bash
# scripts/run-sim end to end: it clears a stale namespace, brings the daemon
# up on a fresh board inside a namespace of its own, starts it again on the
# same board after a reboot-like exit (control channel "reboot" and "default",
# ONVIF SystemReboot), follows a new static address across a reboot, ends the
# run on a crash with its status, and after SIGTERM or a crash leaves no
# namespace, link or process behind; tools/sd-card reaches the run by its
# environment. Names of its own, so that it can run beside a `make run`.
set -euo pipefail

src=${HOVAR_SOURCE_DIR:?}
# shellcheck source=support/own_child.sh
. "$src/tests/support/own_child.sh"
bin=${HOVAR_BINARY_DIR:?}
run_sim=$src/scripts/run-sim
py=/usr/bin/python3 # Debian's, with the packages scripts/install-deps puts in

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for network namespaces"; exit 77; }

tag=$$
ns=hovar-t$tag
host_if=hvt$tag
net=10.203.$((tag % 200 + 20))
# run-sim prints each endpoint once it listens, waiting at most HOVAR_SIM_WAIT seconds.
export HOVAR_SIM_NS=$ns HOVAR_SIM_HOST_IF=$host_if HOVAR_SIM_NET=$net HOVAR_SIM_WAIT=30

work=$(mktemp -d /tmp/hovar-run-sim-XXXXXX)
runner=
cleanup() {
  if [ -n "$runner" ]; then signal_child KILL "$runner"; fi
  for p in $(ip netns pids "$ns" 2>/dev/null || true); do kill -KILL "$p" 2>/dev/null || true; done
  ip netns delete "$ns" 2>/dev/null || true
  ip link delete dev "$host_if" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ours() { grep -E -- "$ns|$host_if" || true; }
[ -z "$(ip netns list | ours)$(ip -br link | ours)" ] || fail "names $ns/$host_if already in use"

# Refusals come before anything is made.
out=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$run_sim" --build-dir "$bin" 2>&1) &&
  fail "run-sim ran without root"
grep -q "must run as root" <<<"$out" || fail "no clear message without root: $out"

mkdir "$work/not-a-board"
echo keep >"$work/not-a-board/notes.txt"
out=$("$run_sim" --build-dir "$bin" --board "$work/not-a-board" 2>&1) &&
  fail "run-sim replaced a folder that is not a board"
grep -q "refusing to replace" <<<"$out" || fail "no clear refusal: $out"
[ "$(cat "$work/not-a-board/notes.txt")" = keep ] || fail "the folder was touched"

# What a crashed run leaves behind: the namespace and the host end of the link.
ip netns add "$ns"
ip link add "$host_if" type veth peer name eth0 netns "$ns"
stale_index=$(cat "/sys/class/net/$host_if/ifindex")

board=$work/board
# Descriptors the caller leaves open (as make leaves its job pipe) must not reach the daemon.
echo marker >"$work/inherited"
"$run_sim" --build-dir "$bin" --board "$board" >"$work/out" 2>&1 7<"$work/inherited" 8> >(cat >/dev/null) &
runner=$!
# The forked shell sets up its descriptors a moment after $! is known.
job_pipe=
for _ in $(seq 50); do
  job_pipe=$(readlink "/proc/$runner/fd/8" 2>/dev/null) && break
  sleep 0.05
done
[ -n "$job_pipe" ] || fail "no descriptor 8 in run-sim"

# The login line comes once the endpoints listen.
logged_in() {
  for _ in $(seq 600); do
    grep -q '^login: admin ' "$work/out" && break
    own_child "$runner" || { cat "$work/out" >&2; fail "run-sim ended early"; }
    sleep 0.1
  done
  grep -q '^login: admin ' "$work/out" || { cat "$work/out" >&2; fail "no login line"; }
}
logged_in
[ "$(grep '^login: ' "$work/out")" = "login: admin $(cat "$board/run/admin-password")" ] ||
  fail "login line does not carry the board's password"

daemon=$(ip netns pids "$ns")
[ "$(wc -w <<<"$daemon")" = 1 ] || fail "expected one process in $ns, got: $daemon"
[ "$(readlink -f "/proc/$daemon/exe")" = "$(readlink -f "$bin/src/hovar")" ] || fail "not hovar: $daemon"
for fd in /proc/"$daemon"/fd/*; do
  target=$(readlink "$fd" || true)
  case "${fd##*/}:$target" in
    0:* | 1:* | 2:*) ;;
    *"$work/inherited"* | *hovar-run-sim-*.lock* | "$job_pipe") fail "the daemon inherited ${fd##*/} -> $target" ;;
  esac
done
environ=$(tr '\0' '\n' <"/proc/$daemon/environ" | sort)
[ "$environ" = "$(printf 'HOVAR_ROOT=%s\nPATH=/usr/sbin:/usr/bin:/sbin:/bin' "$board")" ] ||
  fail "unexpected environment: $environ"
ip -br addr show dev "$host_if" | grep -q "$net.1/24" || fail "host end has no $net.1/24"
ip -n "$ns" -br addr show dev eth0 | grep -q "$net.2/24" || fail "camera end has no $net.2/24"
[ "$(cat "/sys/class/net/$host_if/ifindex")" != "$stale_index" ] || fail "the stale link was kept"
# The printed web and https lines work from the host (the certificate is the board's own).
web_url=$(sed -n 's/^web: //p' "$work/out")
https_url=$(sed -n 's/^https: //p' "$work/out")
[ -n "$web_url" ] && [ -n "$https_url" ] || { cat "$work/out" >&2; fail "no web or https line"; }
curl -sf --max-time 5 -o /dev/null "$web_url" || fail "$web_url does not answer"
curl -sf --max-time 5 -o /dev/null --cacert "$board/user_data/server.crt" "$https_url" ||
  fail "$https_url does not answer with the board's certificate"
# The printed ONVIF address answers SOAP (through the web port in the factory settings).
onvif_url=$(sed -n 's/^onvif: //p' "$work/out")
[ -n "$onvif_url" ] || { cat "$work/out" >&2; fail "no onvif line"; }
curl -s --max-time 5 "$onvif_url" | grep -q 'you have to POST soap requests' ||
  fail "$onvif_url does not answer SOAP"
# A snapshot needs the login; with it, a JPEG that ffprobe reads.
[ "$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' "${web_url}snap/main")" = 401 ] ||
  fail "snapshot without login"
curl -s --max-time 5 -D "$work/snap.head" -o /dev/null "${web_url}snap/main"
grep -qi '^WWW-Authenticate: Digest ' "$work/snap.head" || fail "no Digest challenge for the snapshot"
curl -sf --max-time 10 --digest -u "admin:$(cat "$board/run/admin-password")" -o "$work/snap.jpg" \
  "${web_url}snap/main" || fail "snapshot with login"
[ "$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$work/snap.jpg")" = mjpeg ] ||
  fail "the snapshot is not a JPEG"

# tools/sd-card takes the run's environment: with HOVAR_SIM_NS (exported above) and neither --ns
# nor --board, the card goes into this run's board and its events reach this run's daemon.
daemon_said() { # daemon_said TEXT: waits up to 30 s for TEXT in the run's output
  for _ in $(seq 300); do
    grep -qF -- "$1" "$work/out" && return 0
    sleep 0.1
  done
  fail "the daemon did not say \"$1\": $(tail -n 5 "$work/out")"
}
"$src/tools/sd-card" insert >"$work/card.out" 2>&1 || fail "sd-card insert: $(cat "$work/card.out")"
[ -f "$board/dev/mmcblk0" ] || fail "the card is not in the run's board"
daemon_said "SD card mounted"
out=$("$src/tools/sd-card" remove --board "$work/not-a-board" 2>&1) && fail "sd-card took another board"
grep -q "is not the board of the daemon in namespace $ns" <<<"$out" || fail "no clear refusal: $out"
"$src/tools/sd-card" remove --keep "$work/card.img" >"$work/card.out" 2>&1 ||
  fail "sd-card remove: $(cat "$work/card.out")"
daemon_said "SD card removed"

# Reboot-like exits: run-sim starts the daemon again on the same board, which
# answers on the same address. A user made over ONVIF stands for the settings.
password=$(cat "$board/run/admin-password")
soap() { # soap USER PASSWORD BODY: HTTP Digest through urllib; the status, then the reply
  printf '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>%s</s:Body></s:Envelope>' \
    "$3" >"$work/soap"
  "$py" "$src/tests/onvif/soap_digest.py" "$onvif_url" "$1" "$2" "$work/soap"
}
device() { printf '<%s xmlns="http://www.onvif.org/ver10/device/wsdl">%s</%s>' "$1" "$2" "$1"; }
tt() { printf '<%s xmlns="http://www.onvif.org/ver10/schema">%s</%s>' "$1" "$2" "$1"; }
login_as() { # login_as USER PASSWORD: the status of the web page's login
  "$py" "$src/src/services/httpd/testdata/digest_login.py" "${web_url}get_user_info" "$1" "$2" | head -1
}
via=() # a prefix for the clients of control: "ip netns exec NS" runs them on the camera
control() { # control JSON: the control channel's answer, logged in as the administrator
  local nonce
  nonce=$("${via[@]}" "$py" "$src/src/services/httpd/testdata/digest_login.py" "${web_url}get_user_info" \
    admin "$password" | sed -n 2p)
  timeout 30 "${via[@]}" "$py" "$src/src/services/httpd/testdata/ws_check.py" "${web_url%/}" request \
    "$nonce" "$1" | head -1
}
# started PID: when PID started (in clock ticks since boot), or nothing once it is gone.
started() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  set -- $stat
  echo "${20}"
}
# The daemons on the board (run-sim's probes come and go beside them).
daemons() {
  local p
  for p in $(ip netns pids "$ns"); do
    [ "$(readlink -f "/proc/$p/exe")" != "$(readlink -f "$bin/src/hovar")" ] || echo "$p"
  done
}
# back N REASON: the Nth restart was after REASON, by a new daemon that answers on the web address
# and whose endpoints run-sim has all shown (the login line comes after them).
back() {
  local end=$((SECONDS + 40))
  until [ "$(grep -c '^run-sim: board restarting after ' "$work/out")" -ge "$1" ] &&
    [ "$(grep -c '^login: ' "$work/out")" -gt "$1" ] &&
    curl -sf --max-time 2 -o /dev/null "$web_url"; do
    own_child "$runner" || { cat "$work/out" >&2; fail "run-sim ended after $2"; }
    [ "$SECONDS" -lt "$end" ] || { tail -n 30 "$work/out" >&2; fail "not back within 40 s of $2"; }
    sleep 0.2
  done
  [ "$(grep '^run-sim: board restarting after ' "$work/out" | sed -n "$1p")" = \
    "run-sim: board restarting after $2" ] || fail "restart $1: $(grep '^run-sim: board' "$work/out")"
  local now
  now=$(daemons)
  [ "$(wc -w <<<"$now")" = 1 ] && [ "$now" != "$daemon" ] || fail "after $2: daemons $now, before $daemon"
  daemon=$now
  daemon_started=$(started "$daemon")
}
out=$(soap admin "$password" "$(device CreateUsers "<User>$(tt Username keeper)$(tt Password keeper-pass)$(tt UserLevel User)</User>")")
[ "$(head -1 <<<"$out")" = 200 ] || fail "CreateUsers: $out"
[ "$(login_as keeper keeper-pass)" = 200 ] || fail "the new user cannot log in"

[ "$(control '{"id": 1, "type": "reboot", "data": {}}')" = \
  '{"data": null, "error": "", "id": 1, "session": "", "state": "ok", "type": "reboot"}' ] ||
  fail "control channel reboot refused"
back 1 "requested reboot"
[ "$(login_as keeper keeper-pass)" = 200 ] || fail "the user is gone after the control channel's reboot"

out=$(soap admin "$password" "$(device SystemReboot '')")
[ "$(head -1 <<<"$out")" = 200 ] && grep -q '<Message>Rebooting</Message>' <<<"$out" ||
  fail "SystemReboot: $out"
back 2 reboot
[ "$(login_as keeper keeper-pass)" = 200 ] || fail "the user is gone after SystemReboot"

# A full factory default: the factory's users, whose administrator has the password of the
# board's file, at this run's address.
[ "$(control '{"id": 2, "type": "default", "data": {"network": false}}')" = \
  '{"data": "", "error": "", "id": 2, "session": "", "state": "ok", "type": "default"}' ] ||
  fail "control channel default refused"
back 3 "requested reboot"
[ "$(login_as keeper keeper-pass)" = 401 ] || fail "the user survived the factory default"
[ "$(login_as admin "$password")" = 200 ] || fail "the administrator's password is not the board's file"

# A new static address in another subnet, which the camera takes at once; after the reboot
# (asked on the camera itself, as this machine no longer reaches it) run-sim shows the address
# the board now has, and its end of the link is the camera's gateway on that subnet.
moved=10.204.$((tag % 200 + 20))
[ -z "$(ip -4 route show root "$moved.0/24")" ] || fail "$moved.0/24 is in use on this machine"
control "{\"id\": 3, \"type\": \"set\", \"data\": {\"network\": {\"ip_addr\": \"$moved.7\", \"gateway\": \"$moved.1\"}}}" >/dev/null || true
for _ in $(seq 300); do
  ip -n "$ns" -4 -br addr show dev eth0 | grep -q " $moved.7/24" && break
  sleep 0.1
done
ip -n "$ns" -4 -br addr show dev eth0 | grep -q " $moved.7/24" ||
  fail "the camera did not take $moved.7: $(ip -n "$ns" -4 -br addr show dev eth0)"
web_url=http://$moved.7/
via=(ip netns exec "$ns")
# The web server listens anew after the address change, later than the address itself.
for _ in $(seq 300); do
  "${via[@]}" curl -s --max-time 2 -o /dev/null "$web_url" && break
  sleep 0.1
done
[ "$(control '{"id": 4, "type": "reboot", "data": {}}')" = \
  '{"data": null, "error": "", "id": 4, "session": "", "state": "ok", "type": "reboot"}' ] ||
  fail "control channel reboot at the new address refused"
via=()
back 4 "requested reboot"
[ "$(grep '^web: ' "$work/out" | tail -n 1)" = "web: $web_url" ] ||
  { tail -n 30 "$work/out" >&2; fail "after the move run-sim shows $(grep '^web: ' "$work/out" | tail -n 1), not $web_url"; }
ip -br addr show dev "$host_if" | grep -q " $moved.1/24" ||
  fail "the host end is not the camera's gateway: $(ip -br addr show dev "$host_if")"
grep -q '^run-sim: hovar ended' "$work/out" && fail "a restart was taken for an end"

# stopped: run-sim ends within 15 s; its exit status in $rc.
stopped() {
  rc=
  for _ in $(seq 150); do
    if ! own_child "$runner"; then
      wait "$runner" && rc=0 || rc=$?
      break
    fi
    sleep 0.1
  done
  [ -n "$rc" ] || fail "run-sim did not end within 15 s of $1"
  runner=
}
# Nothing of the run is left.
cleared() {
  # By its start time too: its PID may already be another test's.
  [ "$(started "$daemon")" != "$daemon_started" ] || fail "the daemon still runs after $1"
  [ -z "$(ip netns list | ours)" ] || fail "namespace left behind after $1"
  [ -z "$(ip -br link | ours)" ] || fail "link left behind after $1"
}

signal_child TERM "$runner"
stopped SIGTERM
[ "$rc" = 0 ] || { cat "$work/out" >&2; fail "run-sim exited with $rc"; }
cleared SIGTERM

# A crash is no reboot: the run ends with the daemon's status.
"$run_sim" --build-dir "$bin" --board "$board" >"$work/out" 2>&1 &
runner=$!
logged_in
daemon=$(daemons)
[ "$(wc -w <<<"$daemon")" = 1 ] || fail "expected one daemon in $ns, got: $daemon"
daemon_started=$(started "$daemon")
kill -KILL "$daemon"
stopped "the daemon's crash"
[ "$rc" = 137 ] || { cat "$work/out" >&2; fail "run-sim exited with $rc after the daemon's SIGKILL"; }
grep -q '^run-sim: hovar ended with exit status 137 (SIGKILL)$' "$work/out" ||
  { tail -n 5 "$work/out" >&2; fail "the crash's status was not shown"; }
! grep -q '^run-sim: board restarting' "$work/out" || fail "a crash restarted the board"
cleared "a crash"
echo ok
