#!/usr/bin/env bash
# Live view and firmware upload against the whole daemon on the test bed, judged by real peers:
# python3-websockets with ffprobe, headless Chromium playing the live view through Media Source
# from a page of the camera's own web root, and an upload that ends with the daemon's exit.
source "${HOVAR_SOURCE_DIR:?}/tests/support/net_testbed.sh"
tb_init
src=$HOVAR_SOURCE_DIR
py=/usr/bin/python3
cam=10.77.0.2

# The boot list ends in a comma, as some boards have it: an empty model must still be refused.
board=$work/cam
"$bin/sim/board/hovar-board" --env "ethaddr=$tb_mac" --env "ZORVA_SUPPORTED_MODEL=HV-IPC307," \
  "$board" >/dev/null
tb_config "$board" "{\"network\": {\"mode\": \"static\", \"ip_addr\": \"$cam\",
  \"netmask\": \"255.255.255.0\", \"gateway\": \"10.77.0.1\", \"dns1\": \"\", \"dns2\": \"\"}}"
cp "$src/tests/web/live_view.html" "$board/zorva/web/live_view.html"
tb_daemon "$board"
serves() { ip netns exec "$L" curl -sf -o /dev/null --max-time 2 "http://$cam/"; }
tb_wait 30 serves || fail "the web server does not answer"

password=$(head -n 1 "$board/run/admin-password")
login() {
  ip netns exec "$L" "$py" "$src/src/services/httpd/testdata/digest_login.py" \
    "http://$cam/get_user_info" admin "$password" | sed -n 2p
}
nonce=$(login)
other=$(login)
[ -n "$nonce" ] && [ -n "$other" ] || fail "no login"
sub_w=$(jq -r '.videod.streams.sub_stream.width // empty' "$board/zorva/config.json")
sub_h=$(jq -r '.videod.streams.sub_stream.height // empty' "$board/zorva/config.json")
[ -n "$sub_w" ] || fail "no sub size in the factory settings"

out=$(ip netns exec "$L" "$py" "$src/tests/web/live_check.py" "http://$cam" "$nonce" "$other" "$work" \
  "$sub_w" "$sub_h" "$work/daemon.log" 2>&1)
[ "$out" = done ] || fail "live view: $out"
cat "$work/live.stats"
tb_log_has "user with session not-a-session isn't log in" daemon || fail "unknown session not logged"

# Once the last viewer has gone, the companion encoders stop receiving.
idle() {
  jq -e '[.venc[]? | select((.channel // -1) >= 5 and .receiving == true)] | length == 0' \
    "$board/run/mi-sim/state.json" >/dev/null 2>&1
}
tb_wait 10 idle || fail "an H.264 companion encoder still receives: $(jq -c .venc "$board/run/mi-sim/state.json")"

# Headless Chromium plays the sub stream from the camera's own page (same origin).
chrome_log=$work/chrome.log
tb_spawn "$L" chrome chromium --headless=new --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --autoplay-policy=no-user-gesture-required --enable-logging=stderr --v=0 \
  --user-data-dir="$work/profile" "http://$cam/live_view.html#$nonce"
chrome_pid=$tb_spawn_pid
tb_wait 40 grep -q 'LIVE-RESULT' "$work/chrome.log" || fail "no result from Chromium"
result=$(grep -o 'LIVE-RESULT [^"]*' "$work/chrome.log" | head -1)
signal_child KILL "$chrome_pid"
wait "$chrome_pid" 2>/dev/null || true
echo "chromium: $result"
case "$result" in
  "LIVE-RESULT ok"*) ;;
  *) fail "Chromium: $result" ;;
esac
# The page's console holds no error.
if grep -a -E 'CONSOLE.*(Uncaught|Error)' "$chrome_log"; then fail "errors on Chromium's console"; fi

# Firmware: a refused image, a second connection, a closed uploader, then a good image.
out=$(ip netns exec "$L" "$py" "$src/tests/web/fw_check.py" "http://$cam" "$nonce" "$other" \
  "$board" HV-IPC307 2>&1) || fail "firmware: $out"
[ "$out" = done ] || fail "firmware: $out"
tb_wait 20 bash -c "! kill -0 $tb_daemon_pid 2>/dev/null" || fail "the daemon runs on after a good image"
rc=0
wait "$tb_daemon_pid" || rc=$?
[ "$rc" = 0 ] || fail "the daemon exited with $rc: $(tb_log daemon | grep -av DEBU | tail -40)"
echo ok
