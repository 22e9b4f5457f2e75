#!/usr/bin/env bash
# Settings the camera cannot run with are refused on both roads, the form API "/api" and the
# control channel's "set": the answer names the key, the user file stays as it was, and the main
# stream still plays (ffprobe over RTSP) after every attempt. A well-formed partial change is
# judged with the rest of its section and taken. (Texts stay under the channel's 32 KiB message limit.)
source "${HOVAR_SOURCE_DIR:?}/tests/support/net_testbed.sh"
tb_init

cam=10.77.0.2
board=$(tb_board cam)
password=$(cat "$board/run/admin-password")
user=$board/user_data/config.json
ws_check=$src/src/services/httpd/testdata/ws_check.py
tb_config "$board" "{\"network\": {\"mode\": \"static\", \"ip_addr\": \"$cam\", \"netmask\": \"255.255.255.0\",
  \"gateway\": \"$tb_lan_ip\", \"dns1\": \"\", \"dns2\": \"\", \"QoS\": false}}"

tb_daemon "$board"
listens() { ip netns exec "$C" ss -Hltn "sport = :80" | grep -q .; }
tb_wait 30 listens || fail "the web server never listened: $(tb_log daemon | tail -5)"
tb_web_login "$cam" "$password"

# The main stream's width as ffprobe sees it over RTSP.
width() {
  ip netns exec "$L" timeout 20 ffprobe -v error -rtsp_transport tcp -select_streams v:0 \
    -show_entries stream=width -of csv=p=0 "rtsp://admin:$password@$cam/main" 2>/dev/null | head -1
}
plays() { [ "$(width)" = 1920 ]; }
tb_wait 30 plays || fail "the main stream does not play: $(width)"

# ask JSON: the control channel's answer to JSON (keys sorted) in $answer.
ask() {
  answer=$(ip netns exec "$L" timeout 30 "$py" "$ws_check" "http://$cam" request "$nonce" "$1")
  answer=$(head -1 <<<"$answer")
}
# form JSON: "<status> <body>" of a form API "set" in $reply.
form() {
  reply=$(ip netns exec "$L" curl -s -m 20 --digest -u "admin:$password" -w ' %{http_code}' \
    -F req=set -F "config=$1" "http://$cam/api")
  reply="${reply##* } ${reply% *}"
}

before=$(sha256sum <"$user")
long=$(head -c 30000 /dev/zero | tr "\0" A)
# Each line: a change, then a text the refusal must hold.
while IFS='|' read -r change want; do
  [ -n "$change" ] || continue
  change=${change//LONG/$long}
  form "$change"
  case "$reply" in
    "500 SetConfig() fail: "*"$want"*) ;;
    *) fail "form API $change: ${reply:0:300}, want 500 with $want" ;;
  esac
  ask "{\"id\": 1, \"type\": \"set\", \"data\": $change}"
  [ "$(jq -r .state <<<"$answer")" = error ] && [[ "$(jq -r .error <<<"$answer")" == *"$want"* ]] ||
    fail "control channel $change: ${answer:0:300}, want an error with $want"
  [ "$(sha256sum <"$user")" = "$before" ] || fail "the user file changed after $change"
  tb_wait 20 plays || fail "the main stream does not play after $change: $(width)"
done <<'EOF'
{"videod": {"streams": {"main_stream": {"fps": 0}}}}|invalid 'streams.main_stream.fps': 0
{"videod": {"streams": {"main_stream": {"width": 1234, "height": 567}}}}|invalid 'streams.main_stream.width': 1234x567
{"network": {"ip_addr": "999.1.1.1"}}|invalid 'ip_addr'
{"network": {"netmask": "255.0.255.0"}}|invalid 'netmask'
{"network": {"gateway": "10.77.1.1"}}|invalid 'gateway'
{"network": {"ip_addr": "10.77.0.255"}}|invalid 'ip_addr'
{"ntp": {"tz": "Europe/Berlin"}}|invalid 'tz': 'Europe/Berlin', must be GMT or GMT followed by
{"sdcard": {"capture_type": 0}}|capture_type 0: not support
{"audiod": {"codec": "opus"}}|invalid 'codec': 'opus'
{"nosuch": {"a": 1}}|section 'nosuch': not found
{"onvif": {"path": "LONG"}}|invalid 'onvif.path': a text of 30000 bytes
{"log": {"level": 3}, "videod": {"streams": {"sub_stream": {"fps": 99}}}}|invalid 'streams.sub_stream.fps': 99
EOF

# Requests the clock or the store refuse change nothing and stop nothing.
for t in -2147483649 -1 4294967296; do
  ask "{\"id\": 2, \"type\": \"set_time\", \"data\": {\"time\": $t}}"
  [ "$(jq -r .state <<<"$answer")" = error ] || fail "set_time $t: $answer"
done
ask '{"id": 3, "type": "default", "data": {"network": "yes"}}'
[ "$(jq -r .state <<<"$answer")" = error ] || fail "malformed default: $answer"
sleep 1
kill -0 "$tb_daemon_pid" 2>/dev/null || fail "a malformed default stopped the daemon"
[ "$(sha256sum <"$user")" = "$before" ] || fail "the user file changed after a malformed default"

# A partial change is judged with the rest of its section: AAC alone is taken.
ask '{"id": 4, "type": "set", "data": {"audiod": {"codec": "aac"}}}'
[ "$(jq -r .state <<<"$answer")" = ok ] || fail "audiod codec aac: $answer"
[ "$(jq -r .audiod.codec "$user")" = aac ] || fail "audiod codec not stored: $(jq -c .audiod "$user")"
tb_wait 20 plays || fail "the main stream does not play after the AAC change: $(width)"
echo "settings refused and the stream plays"
