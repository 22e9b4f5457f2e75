#!/usr/bin/env bash
# FTP snapshot upload as a user meets it: the whole daemon on a sandbox board
# in the network test bed, a pyftpdlib server on the camera's own loopback,
# motion from the real detector watching the simulated scene's moving box.
# Each start and end of motion stores one snapshot, JPEG and then, after a
# change over the web page's control channel, PNG; ffprobe reads each.
# "check_ftp" on the control channel answers over the live connection (one
# NOOP, no new login). The password appears in no log line.
source "${HOVAR_SOURCE_DIR:?}/tests/support/net_testbed.sh"
source "$HOVAR_SOURCE_DIR/tests/support/md_scene.sh"
for tool in ffprobe jq; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
"$py" -c 'import pyftpdlib, websockets' 2>/dev/null || { echo "skipped: pyftpdlib or websockets missing"; exit 77; }
tb_init

fail() {
  echo "FAIL: $*" >&2
  [ ! -f "$work/daemon.log" ] || tb_log daemon | grep -av '^env=' | grep -v DEBU | tail -30 >&2
  [ ! -f "$work/ftp.cmds" ] || tail -20 "$work/ftp.cmds" >&2
  exit 1
}

pw=ftp-Pw-93x
root=$work/ftp
mkdir -p "$root"
tb_spawn "$C" ftpd "$py" "$src/tests/ftp/ftp_server.py" "$root" "$work/ftp.port" "$work/ftp.cmds" cam "$pw"
ip -n "$C" link set lo up
tb_wait 10 test -s "$work/ftp.port" || fail "the FTP server did not start: $(cat "$work/ftpd.log")"

board=$(tb_board cam)
tb_config "$board" "{
  \"network\": {\"mode\": \"static\", \"ip_addr\": \"10.77.0.2\", \"netmask\": \"255.255.255.0\",
                \"gateway\": \"$tb_lan_ip\", \"dns1\": \"\", \"dns2\": \"\", \"QoS\": false},
  \"ftp\": {\"enabled\": true, \"server\": \"127.0.0.1\", \"port\": $(cat "$work/ftp.port"),
            \"path\": \"cam\", \"username\": \"cam\", \"password\": \"$pw\", \"period\": 1,
            \"stream\": \"sub\", \"format\": \"jpg\", \"behaviour\": 1}}"
tb_config "$board" "{\"videod\": $(md_videod "$board")}"
md_scene "$board" off
admin=$(cat "$board/run/admin-password")

control() { ip netns exec "$L" "$py" "$src/tests/ftp/control_channel.py" 10.77.0.2 admin "$admin" "$@"; }
pictures() { find "$root/cam" -type f 2>/dev/null | wc -l; }
pictures_are() { [ "$(pictures)" -ge "$1" ]; }

tb_daemon "$board"
tb_wait 20 tb_log_has 'starting service upnp' daemon || fail "the daemon did not start every service"
tb_wait 10 tb_log_has 'zbus.Call(MD) OK' daemon || fail "no motion subscription"
[ "$(pictures)" = 0 ] || fail "a picture was stored without motion"

# motion EXT N: the box moves, then stops; N pictures in all by then.
motion() {
  md_scene "$board" on
  tb_wait 10 pictures_are $(($2 - 1)) || fail "no picture at the start of motion"
  md_scene "$board" off
  tb_wait 10 pictures_are "$2" || fail "no picture at the end of motion"
  local f
  for f in "$root"/cam/*."$1"; do
    [[ $(basename "$f") =~ ^[0-9]{4}_[0-9]{2}_[0-9]{2}-[0-9]{2}_[0-9]{2}_[0-9]{2}\.$1$ ]] ||
      fail "picture named $(basename "$f")"
    got=$(ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "$f")
    [ "$got" = "$3,320,240" ] || fail "$(basename "$f"): $got, want $3 at 320x240"
  done
  echo "ok: $(find "$root/cam" -name "*.$1" | wc -l) $1 pictures on motion"
}
motion jpg 2 mjpeg

# check_ftp over the live connection: one NOOP, no new login.
users=$(grep -c '^USER' "$work/ftp.cmds")
noops=$(grep -c '^NOOP' "$work/ftp.cmds" || true)
answer=$(control '{"type": "check_ftp", "data": {}}')
[ "$(jq -cS '[.state, .data]' <<<"$answer")" = \
  "[\"ok\",{\"ip\":\"127.0.0.1\",\"port\":$(cat "$work/ftp.port"),\"status\":\"OK\",\"user\":\"cam\"}]" ] ||
  fail "check_ftp answered $answer"
[ "$(grep -c '^NOOP' "$work/ftp.cmds")" = $((noops + 1)) ] || fail "check_ftp sent no NOOP"
[ "$(grep -c '^USER' "$work/ftp.cmds")" = "$users" ] || fail "check_ftp logged in again"
echo "ok: check_ftp $(jq -c .data <<<"$answer")"

# PNG from a change on the control channel; the service logs in anew.
answer=$(control '{"type": "set", "data": {"ftp": {"format": "png"}}}')
[ "$(jq -r .state <<<"$answer")" = ok ] || fail "set answered $answer"
subscribed_again() { [ "$(tb_log daemon | grep -acF 'zbus.Call(MD) OK')" -ge 2 ]; }
tb_wait 10 subscribed_again || fail "no motion subscription after the change"
motion png 4 png

tb_stop "$tb_daemon_pid" || fail "daemon exit code $?"
grep -aqF -- "$pw" "$work/daemon.log" && fail "the password is in the daemon's log"
echo PASS
