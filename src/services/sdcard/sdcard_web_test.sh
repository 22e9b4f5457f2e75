#!/usr/bin/env bash
# The web page's card commands on the control channel, on the whole daemon in
# the network test bed: "sd_status", "sd_archive" and "format" answer what the
# bus answers, with a recording card in, a blank card, and no card.
source "${HOVAR_SOURCE_DIR:?}/tests/support/net_testbed.sh"
for tool in sfdisk mkfs.fat jq; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
"$py" -c 'import websockets' 2>/dev/null || { echo "skipped: websockets missing"; exit 77; }
tb_init

fail() {
  echo "FAIL: $*" >&2
  [ ! -f "$work/daemon.log" ] || tb_log daemon | grep -av '^env=' | grep -v DEBU | tail -30 >&2
  exit 1
}

board=$(tb_board cam)
tb_config "$board" "{
  \"network\": {\"mode\": \"static\", \"ip_addr\": \"10.77.0.2\", \"netmask\": \"255.255.255.0\",
                \"gateway\": \"$tb_lan_ip\", \"dns1\": \"\", \"dns2\": \"\", \"QoS\": false},
  \"sdcard\": {\"store_enable\": true, \"capture_type\": 2, \"capture_stream\": 1}}"
admin=$(cat "$board/run/admin-password")
control() { ip netns exec "$L" "$py" "$src/tests/ftp/control_channel.py" 10.77.0.2 admin "$admin" "$@"; }
# reply MESSAGE: the answer's state and data, compact
reply() { control "$1" | jq -c '[.state, .data]'; }
card() { "$src/tools/sd-card" "$1" --board "$board" --ns "$C" "${@:2}"; }
count() { tb_log daemon | grep -acF -- "$1" || true; }
count_is() { [ "$(count "$1")" -ge "$2" ]; }

tb_daemon "$board"
tb_wait 20 tb_log_has 'starting service upnp' daemon || fail "the daemon did not start every service"
listens() { ip netns exec "$C" ss -Hltn "sport = :80" | grep -q .; }
tb_wait 30 listens || fail "the web server never listened"

# --- no card -------------------------------------------------------------------------------
got=$(reply '{"type": "sd_status", "data": {}}')
[ "$got" = '["ok",{"status":"NO SD-CARD"}]' ] || fail "sd_status without a card: $got"

# --- a card that records -------------------------------------------------------------------
card insert
tb_wait 15 tb_log_has 'Video write to' daemon || fail "no recording"
got=$(reply '{"type": "sd_status", "data": {}}')
[ "$got" = '["ok",{"status":"FORMATTED"}]' ] || fail "sd_status with a card: $got"
got=$(reply '{"type": "sd_archive", "data": {"timeStart": 0, "timeEnd": 4102444800}}')
jq -e '.[0] == "ok" and (.[1] | length) == 1 and
       (.[1][0].filename | test("^rec/[0-9_-]+\\.mp4$")) and .[1][0].time_start > 0' \
  <<<"$got" >/dev/null || fail "sd_archive: $got"
recording=$(jq -r '.[1][0].filename' <<<"$got")
tb_wait 10 test -s "$board/tmp/sd/$recording" || fail "nothing recorded into $recording"

# --- the same card out and in again: its recordings are on it -------------------------------
card remove --keep "$work/card.img"
tb_wait 10 count_is 'SD card removed' 1 || fail "no removal"
tb_wait 10 count_is 'starting SD card service' 2 || fail "recording was not switched off"
[ -z "$(ls -A "$board/tmp/sd")" ] || fail "the pulled card's files are still shown: $(ls "$board/tmp/sd")"
card insert --image "$work/card.img"
tb_wait 10 count_is 'SD card mounted' 2 || fail "the card did not mount again"
[ -s "$board/tmp/sd/$recording" ] || fail "$recording is not on the card again: $(ls -R "$board/tmp/sd")"
got=$(reply '{"type": "set", "data": {"sdcard": {"store_enable": true}}}')
[ "$got" = '["ok",""]' ] || fail "set: $got"
tb_wait 15 count_is 'Check DB complete' 2 || fail "recording did not start again"
got=$(reply '{"type": "sd_archive", "data": {"timeStart": 0, "timeEnd": 4102444800}}')
jq -e --arg r "$recording" '.[0] == "ok" and any(.[1][]; .filename == $r)' <<<"$got" >/dev/null ||
  fail "sd_archive after the card came back: $got"
card remove
tb_wait 10 count_is 'SD card removed' 2 || fail "no second removal"

# --- a blank card: formatted from the page, and mounted without being pulled ----------------
card insert --blank
tb_wait 10 count_is 'SD card inserted' 3 || fail "no third insertion"
got=$(reply '{"type": "sd_status", "data": {}}')
[ "$got" = '["ok",{"status":"NOT FORMATTED"}]' ] || fail "sd_status with a blank card: $got"
mounts=$(count 'SD card mounted')
got=$(reply '{"type": "format", "data": {}}')
[ "$got" = '["ok",{"status":"FORMATTED"}]' ] || fail "format: $got"
tb_wait 10 count_is 'SD card mounted' $((mounts + 1)) || fail "the formatted card was not mounted"
got=$(reply '{"type": "sd_status", "data": {}}')
[ "$got" = '["ok",{"status":"FORMATTED"}]' ] || fail "sd_status after the format: $got"

tb_stop "$tb_daemon_pid" || fail "daemon exit code $?"
echo PASS
