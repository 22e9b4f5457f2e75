#!/usr/bin/env bash
# The peer-to-peer client, the PWM output and the reset button of a daemon on a
# sandbox board, in a network namespace of its own (the client plays the
# daemon's own RTSP stream on loopback).
set -euo pipefail

bin=${HOVAR_BINARY_DIR:?}
. "${HOVAR_SOURCE_DIR:?}/tests/support/own_child.sh"
[ "$(id -u)" = 0 ] || { echo "skipped: needs root for a network namespace"; exit 77; }

work=$(mktemp -d /tmp/hovar-system-XXXXXX)
ns=hovar-sys-$$
pid=
cleanup() {
  [ -z "$pid" ] || signal_child KILL "$pid"
  [ -z "$pid" ] || wait "$pid" 2>/dev/null || true
  pkill -KILL -f "$work/" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up

fail() {
  echo "FAIL: $*" >&2
  [ ! -f "$work/out" ] || tail -40 "$work/out" >&2
  exit 1
}

. "${HOVAR_SOURCE_DIR:?}/tests/support/daemon_ns.sh"

# --- peer-to-peer client ---------------------------------------------------------------------
board=$(new_board p2p)
mkdir -p "$board/zorva/p2p"
# The stand-in client: records its arguments, makes an identity on its first run (its status
# file is created a moment before it is written, as a slow client may leave it), plays the main
# stream once and sleeps.
cat >"$board/zorva/p2p/a.run" <<EOF
#!/bin/sh
echo "\$@" >"$work/argv.\$\$"
dir=
for a in "\$@"; do case "\$a" in -config_dir=*) dir=\${a#-config_dir=};; esac; done
if [ ! -s "\${dir}cloud.id" ]; then
  printf 'id-made-by-client' >"\${dir}cloud.id"
  : >"\${dir}status.cloud"
  sleep 0.5
  printf 'status-made-by-client' >"\${dir}status.cloud"
fi
ffprobe -v error rtsp://127.0.0.1/main >"$work/ffprobe.\$\$" 2>&1 && touch "$work/ffprobe-ok.\$\$"
exec sleep 600
EOF
printf '#!/bin/sh\ntouch %s/b-ran\nexec sleep 600\n' "$work" >"$board/zorva/p2p/b.run"
chmod +x "$board/zorva/p2p/a.run" "$board/zorva/p2p/b.run"
echo '{"p2p": {"enabled": true, "cloud.id": "", "status.cloud": ""}}' >"$board/user_data/config.json"
mkdir -p "$board/tmp"
start_daemon "$board"

first_argv() { ls "$work"/argv.* 2>/dev/null | head -1; }
wait_for 10 eval '[ -n "$(first_argv)" ]' || fail "p2p: client not started"
argv=$(cat "$(first_argv)")
want="-sleep=2s -http_camera_mode=1 -config_dir=$board/tmp/p2p/ -vendor=zorva -model=HV-IPC307 -streams=rtsp://127.0.0.1/main,rtsp://127.0.0.1/sub"
[ "$argv" = "$want" ] || fail "p2p: argv '$argv', want '$want'"
stored() { jq -r '.p2p["cloud.id"] + "|" + .p2p["status.cloud"]' "$board/user_data/config.json"; }
wait_for 5 eval '[ "$(stored)" = "id-made-by-client|status-made-by-client" ]' || fail "p2p: identity not stored: $(stored)"
wait_for 5 eval '[ "$(ls "$work"/argv.* | wc -l)" -ge 2 ]' || fail "p2p: client not started again"
wait_for 20 eval '[ -n "$(ls "$work"/ffprobe-ok.* 2>/dev/null)" ]' || fail "p2p: ffprobe of the loopback stream failed: $(cat "$work"/ffprobe.* 2>/dev/null)"
[ ! -e "$work/b-ran" ] || fail "p2p: b.run ran instead of a.run"
[ "$(stat -c %a "$board/tmp/p2p")" = 700 ] || fail "p2p: exchange folder mode $(stat -c %a "$board/tmp/p2p")"
stop_daemon || fail "p2p: exit code"
pgrep -f "$board/zorva/p2p/" >/dev/null && fail "p2p: a client is left after the daemon stopped"

# A longer old cloud.id ends up holding exactly the stored text.
printf 'an-older-and-much-longer-identity-text' >"$board/tmp/p2p/cloud.id"
start_daemon "$board"
wait_for 10 eval '[ "$(cat "$board/tmp/p2p/cloud.id")" = "id-made-by-client" ]' || fail "p2p: cloud.id holds '$(cat "$board/tmp/p2p/cloud.id")'"
stop_daemon || fail "p2p: exit code"

# An exchange folder that is a symlink, or open to others, is refused and left untouched.
for kind in symlink open; do
  rm -rf "$board/tmp/p2p" "$work/elsewhere"
  mkdir -p "$work/elsewhere"
  if [ $kind = symlink ]; then ln -s "$work/elsewhere" "$board/tmp/p2p"; else mkdir -m 0777 "$board/tmp/p2p"; fi
  rm -f "$work"/argv.*
  start_daemon "$board"
  wait_for 5 log_has "/tmp/p2p/ is" || fail "p2p ($kind): no refusal logged"
  sleep 0.5
  [ -z "$(first_argv)" ] || fail "p2p ($kind): client started"
  [ -z "$(ls -A "$work/elsewhere")" ] || fail "p2p ($kind): target folder written"
  stop_daemon || fail "p2p ($kind): exit code"
done

# No client program.
rm -rf "$board/zorva/p2p" "$board/tmp/p2p"
start_daemon "$board"
wait_for 5 log_has "p2p exec file not found" || fail "p2p: missing program not reported"
stop_daemon || fail "p2p: exit code"

# --- PWM -----------------------------------------------------------------------------------
board=$(new_board pwm)
echo '{"pwm": {"enabled": true, "duty": 50, "period": 1000}}' >"$board/user_data/config.json"
pwm=$board/sys/class/pwm/pwmchip0/pwm0
inotifywait -m -e close_write --format '%f' "$pwm" >"$work/pwm-events" 2>"$work/pwm-watch" &
watcher=$!
wait_for 30 grep -q "Watches established" "$work/pwm-watch" || fail "pwm: the watch did not start"
start_daemon "$board"
wait_for 30 eval '[ "$(cat "$pwm/duty_cycle")" = 50 ]' || fail "pwm: duty_cycle holds '$(cat "$pwm/duty_cycle")'"
[ "$(cat "$pwm/period")" = 1000 ] || fail "pwm: period holds '$(cat "$pwm/period")'"
sleep 0.2
signal_child TERM "$watcher"; wait "$watcher" 2>/dev/null || true
[ "$(grep -E 'period|duty_cycle' "$work/pwm-events" | tr '\n' ' ')" = "period duty_cycle " ] ||
  fail "pwm: write order $(tr '\n' ' ' <"$work/pwm-events")"
# The channel's enable file is not judged: the IR LED drives it too (day and night set it as soon as
# the picture's pipeline runs), so what it holds cannot tell which service wrote it.
stop_daemon || fail "pwm: exit code"

# --- reset button ----------------------------------------------------------------------------
board=$(new_board reset)
echo '{"log": {"level": 4}}' >"$board/user_data/config.json"
echo '{"osd_image": "x"}' >"$board/user_data/extra.json"
value=$board/sys/class/gpio/gpio66/value
start_daemon "$board"
# Held for about 3 s, then released: no reset, and the count starts again.
echo 0 >"$value"
wait_for 5 log_has "reset pressed for 2 seconds" || fail "reset: no count"
echo 1 >"$value"
sleep 2
log_has "reset pressed for 4 seconds" && fail "reset: a short press counted to 4"
[ -f "$board/user_data/config.json" ] || fail "reset: the user file went on a short press"
# Held: 0 .. 4, then the user configuration and extra data go and the daemon exits 0.
: >"$work/out.mark"; lines_before=$(wc -l <"$work/out")
echo 0 >"$value"
rc=0
wait "$pid" || rc=$?
pid=
[ "$rc" = 0 ] || fail "reset: exit code $rc"
tail -n +"$((lines_before + 1))" "$work/out" | sed 's/\x1b\[[0-9;]*m//g' | grep -oE 'reset pressed for [0-9]+' |
  head -5 | tr '\n' ',' | grep -qx 'reset pressed for 0,reset pressed for 1,reset pressed for 2,reset pressed for 3,reset pressed for 4,' ||
  fail "reset: counts $(grep -oE 'reset pressed for [0-9]+' "$work/out" | tr '\n' ',')"
[ ! -e "$board/user_data/config.json" ] || fail "reset: the user file is still there"
[ ! -e "$board/user_data/extra.json" ] || fail "reset: the extra data is still there"
echo ok
