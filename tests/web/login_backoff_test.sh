#!/usr/bin/env bash
# Password guessing on the test bed, judged by curl --digest, ffprobe, raw SOAP with
# WS-Security tokens and OpenSSH: wrong passwords from one LAN address soon back that address
# off on every road (web, RTSP, ONVIF, SSH), so that even the right password is refused; another
# address logs in meanwhile; once the back-off ends the first address logs in again; one
# warning per episode.
source "${HOVAR_SOURCE_DIR:?}/tests/onvif/onvif_lib.sh"
for tool in ffprobe sshpass ssh curl; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-deps"
done
tb_init
board=$(onvif_board)
admin_pw=$(cat "$board/run/admin-password")
tb_daemon "$board"
onvif_network_up
for port in 80 554 22 "$onvif_port"; do
  tb_wait 30 bash -c "[ \$(ip netns exec '$C' ss -Hltn 'sport = :$port' | grep -c LISTEN) -ge 1 ]" ||
    fail "nothing listens on $port"
done

# The guesser is the LAN's first address; the other user's requests leave from a second one.
other_ip=10.77.0.3
ip -n "$L" addr add "$other_ip/24" dev lan0
from_other() {
  ip -n "$L" route replace "$cam_ip/32" dev lan0 src "$other_ip"
  local rc=0
  "$@" || rc=$?
  ip -n "$L" route del "$cam_ip/32"
  return "$rc"
}
in_lan() { ip netns exec "$L" "$@"; }

web() { # web PASSWORD: true when the web API lets admin in
  [ "$(in_lan curl -s -m 10 -o /dev/null -w '%{http_code}' --digest -u "admin:$1" \
    -F req=vencGetResList "http://$cam_ip/api")" = 200 ]
}
rtsp() {
  in_lan timeout 20 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 \
    "rtsp://admin:$1@$cam_ip:554/main" >/dev/null 2>&1
}
onvif() {
  post /onvif/device_service "$(soap12 "$(wsse admin "$1")" \
    '<GetUsers xmlns="http://www.onvif.org/ver10/device/wsdl"/>')"
  [ "$status" = 200 ]
}
ssh_login() {
  in_lan timeout 30 sshpass -p "$1" ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o ConnectTimeout=10 -o LogLevel=ERROR -o PreferredAuthentications=password \
    -o NumberOfPasswordPrompts=1 "admin@$cam_ip" true 2>/dev/null
}

warnings() { tb_log daemon | grep -c "failed logins from 10.77.0.1 " || true; }

# guess ROAD TRIES SECONDS: wrong passwords from the guesser, at least TRIES of them and for at
# least SECONDS, so the back-off has grown well past one try's time; on a machine so loaded that
# this takes 40 s, it stops there (after five at least), so that the right password's try still
# comes within the window of the first five failures. guessed: when the guessing began.
guess() {
  local road=$1 tries=$2 end=$((SECONDS + $3)) n=0 limit=$((SECONDS + 40))
  guessed=$SECONDS
  while { [ "$n" -lt "$tries" ] || [ "$SECONDS" -lt "$end" ]; } &&
    { [ "$n" -lt 5 ] || [ "$SECONDS" -lt "$limit" ]; }; do
    "$road" "wrong-$n" && fail "$road: a wrong password passed"
    n=$((n + 1))
  done
}

episode=0
for road in web rtsp onvif ssh_login; do
  "$road" "$admin_pw" || fail "$road: the right password fails before any guess"
  if [ "$road" = ssh_login ]; then guess "$road" 10 0; else guess "$road" 20 9; fi
  episode=$((episode + 1))
  # Five failures within the window refuse the address however the back-off has run: judged
  # while the first five lie within it.
  if ((SECONDS - guessed < 55)); then
    "$road" "$admin_pw" && fail "$road: the guesser's right password passed while backing off"
  else
    echo "$road: the right password not judged, the guesses took $((SECONDS - guessed)) s"
  fi
  from_other "$road" "$admin_pw" || fail "$road: another address was slowed"
  [ "$(warnings)" = "$episode" ] || fail "$road: $(warnings) warnings, want $episode"
  tb_wait 70 "$road" "$admin_pw" || fail "$road: the right password still fails after the back-off"
done
echo ok
