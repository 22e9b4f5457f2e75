#!/usr/bin/env bash
# The control channel against the whole daemon: "osd" stores the picture in the extra data and
# the display shows it in a snapshot; "reboot" and "default" end the daemon with exit code 0 once
# the answer is out, and "default" keeps the network section on request, or leaves the factory
# settings.
source "${HOVAR_SOURCE_DIR:?}/tests/support/net_testbed.sh"
tb_init

cam=10.77.0.2
board=$(tb_board cam)
password=$(cat "$board/run/admin-password")
user=$board/user_data/config.json
ws_check=$src/src/services/httpd/testdata/ws_check.py
# A flat dark scene, so that the picture stands out.
mkdir -p "$board/run/mi-sim"
echo '{"bars": false, "marker": false, "barcode": false, "light": 30}' >"$board/run/mi-sim/scene.json"
# A static address, the picture shown in the middle, and one setting away from its factory value.
user_config() {
  rm -f "$user"
  tb_config "$board" "{\"network\": {\"mode\": \"static\", \"ip_addr\": \"$cam\", \"netmask\": \"255.255.255.0\",
    \"gateway\": \"$tb_lan_ip\", \"dns1\": \"\", \"dns2\": \"\", \"QoS\": false}, \"log\": {\"level\": 2},
    \"videod\": {\"common\": {\"osd\": {\"enableImg\": true, \"imgX\": 50, \"imgY\": 50}}}}"
}

# Starts the daemon and logs in as admin: the session in $nonce.
start() {
  tb_daemon "$board"
  listens() { ip netns exec "$C" ss -Hltn "sport = :80" | grep -q .; }
  tb_wait 30 listens || fail "the web server never listened: $(tb_log daemon | tail -5)"
  tb_web_login "$cam" "$password"
}

# ask JSON: the answer to JSON on "/ws" (keys sorted) in $answer.
ask() {
  answer=$(ip netns exec "$L" timeout 30 "$py" "$ws_check" "http://$cam" request "$nonce" "$1")
  answer=$(head -1 <<<"$answer")
}
# request JSON WANT: the answer must be WANT.
request() {
  ask "$1" || true
  [ "$answer" = "$2" ] || fail "answer to $1: $answer, want $2"
}

# The daemon ends by itself with exit code 0.
ended() {
  gone() { ! kill -0 "$tb_daemon_pid" 2>/dev/null; }
  tb_wait 30 gone || fail "the daemon still runs 30 s after $1"
  local rc=0
  wait "$tb_daemon_pid" || rc=$?
  [ "$rc" = 0 ] || fail "exit code $rc after $1: $(tb_log daemon | tail -5)"
  tb_log_has "requested reboot, exiting..." daemon || fail "no stop request logged after $1"
}

# vavg PICTURE X Y: the mean Cr of the 32 x 32 square at (X, Y).
vavg() {
  ffmpeg -v info -i "$1" -frames:v 1 -vf "crop=32:32:$2:$3,signalstats,metadata=print" -f null - 2>&1 |
    sed -n 's/.*lavfi.signalstats.VAVG=\([0-9.]*\).*/\1/p' | head -1 | cut -d. -f1
}

user_config
start
ffmpeg -v error -f lavfi -i color=c=red:size=64x64 -frames:v 1 "$work/red.png"
# The display takes pictures once the video pipeline runs; until then the bus answers "not found".
end=$((SECONDS + 20))
until ask "{\"id\": 5, \"type\": \"osd\", \"data\": {\"osd\": \"data:image/png;base64,$(base64 -w0 "$work/red.png")\"}}" &&
  [ "$answer" = '{"data": null, "error": "", "id": 5, "session": "", "state": "ok", "type": "osd"}' ]; do
  [ $SECONDS -lt $end ] || fail "osd answered $answer"
  sleep 0.5
done
[ "$(jq -r .OsdImg "$board/user_data/extra.json")" = "$(base64 -w0 "$work/red.png")" ] ||
  fail "extra data: $(head -c 200 "$board/user_data/extra.json")"
# The main stream (1920 x 1080) shows it with its corner in the middle.
# A thread-sanitized daemon on a busy machine took over 10 s for a snapshot: the wait is a bound.
snap() { ip netns exec "$L" curl -s -m 30 --digest -u "admin:$password" -o "$work/snap.jpg" "http://$cam/snap/main"; }
end=$((SECONDS + 60))
until snap && [ "$(vavg "$work/snap.jpg" 976 556)" -gt 200 ]; do
  [ $SECONDS -lt $end ] || fail "no red picture in the snapshot: VAVG $(vavg "$work/snap.jpg" 976 556)"
  sleep 0.5
done
v=$(vavg "$work/snap.jpg" 200 800)
[ "$v" -gt 110 ] && [ "$v" -lt 146 ] || fail "red outside the picture: VAVG $v"

request '{"id": 1, "type": "reboot", "data": {}}' \
  '{"data": null, "error": "", "id": 1, "session": "", "state": "ok", "type": "reboot"}'
ended reboot
[ "$(jq .log.level "$user")" = 2 ] || fail "reboot changed the settings"

start
request '{"id": 2, "type": "default", "data": {"network": true}}' \
  '{"data": "", "error": "", "id": 2, "session": "", "state": "ok", "type": "default"}'
ended "default with the network"
[ "$(jq -r .network.ip_addr "$user")" = "$cam" ] || fail "network section lost: $(jq -c .network "$user")"
[ "$(jq .log "$user")" = "$(jq .log "$board/zorva/config.json")" ] || fail "log section not reset"
[ ! -e "$board/user_data/extra.json" ] || fail "the picture survived a reset"

user_config
start
request '{"id": 3, "type": "default", "data": {}}' \
  '{"data": "", "error": "incorrect data type", "id": 3, "session": "", "state": "error", "type": "default"}'
# A refused default changes nothing and stops nothing.
sleep 1
kill -0 "$tb_daemon_pid" 2>/dev/null || fail "a refused default stopped the daemon"
[ "$(jq .log.level "$user")" = 2 ] || fail "a refused default changed the settings"

request '{"id": 4, "type": "default", "data": {"network": false}}' \
  '{"data": "", "error": "", "id": 4, "session": "", "state": "ok", "type": "default"}'
ended "a full default"
[ ! -e "$user" ] || fail "the user file survived a full reset"
echo ok
