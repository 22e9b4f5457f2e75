#!/usr/bin/env bash
# Time synchronisation on the test bed: SNTP servers in the LAN namespace
# (chronyd, and a small responder that can be off or forge its replies), the
# clock stand-in under run/clock, and the process zone from "tz".
source "${HOVAR_SOURCE_DIR:?}/tests/support/net_testbed.sh"
tb_init
ip -n "$C" link set dev lo up
ip -n "$C" addr add 10.77.0.2/24 dev eth0
ip -n "$C" link set dev eth0 up

ntp_section() { # ENABLED HOST PERIOD TZ
  echo "{\"ntp\": {\"enabled\": $1, \"host\": \"$2\", \"period\": $3, \"tz\": \"$4\"}}"
}
records() { [ -f "$1/run/clock" ] && wc -l <"$1/run/clock" || echo 0; }
responder() { tb_peer sntp "$py" -u "$src/tests/net/sntp_responder.py" "$@"; }

# 100 s behind the server: one set, within 2 s, logged at UTC+3; none later.
responder 100
board=$(tb_board ahead)
tb_config "$board" "$(ntp_section true 10.77.0.1 5 GMT+3)"
tb_console "$board" ntp
tb_wait 3 tb_log_has "Sync time: " || fail "no Sync time within 2 s: $(tb_log | tail -3)"
line=$(tb_log | grep -o 'Sync time: .*' | sed 's/ *$//')
expected=$(date -u -d "@$(($(date +%s) + 100 + 3 * 3600))" '+%d %b %y %H:%M')
earlier=$(date -u -d "@$(($(date +%s) + 100 + 3 * 3600 - 60))" '+%d %b %y %H:%M')
[ "$line" = "Sync time: $expected GMT+3" ] || [ "$line" = "Sync time: $earlier GMT+3" ] ||
  fail "'$line', not 'Sync time: $expected GMT+3'"
sleep 11
[ "$(records "$board")" = 1 ] || fail "$(records "$board") clock records"
[ "$(tb_log | grep -c 'Sync time: ')" = 1 ] || fail "set again"
tb_console_close
tb_stop "$tb_peer_pid" || true

# 1.5 s off is left alone.
responder 1.5
board=$(tb_board near)
tb_config "$board" "$(ntp_section true 10.77.0.1 5 GMT)"
tb_console "$board" ntp
sleep 12
[ "$(records "$board")" = 0 ] || fail "a clock 1.5 s off was set"
tb_console_close
tb_stop "$tb_peer_pid" || true

# Forged replies never move the clock.
responder 100 originate mode3 stratum0 leap3 transmit0 port124
board=$(tb_board forged)
tb_config "$board" "$(ntp_section true 10.77.0.1 0 GMT)"
tb_console "$board" ntp
tb_wait 15 bash -c "[ \$(grep -c answered '$work/sntp.log') -ge 6 ]" || fail "the responder was not asked"
sleep 1
[ "$(records "$board")" = 0 ] || fail "a forged reply set the clock: $(tb_log | grep -i sntp | head -3)"
tb_console_close
tb_stop "$tb_peer_pid" || true

# A silent server: ten errors one second apart.
board=$(tb_board silent)
tb_config "$board" "$(ntp_section true 10.77.0.99 100 GMT)"
tb_console "$board" ntp
# Counted until the tenth came (a loaded machine stretches the second apart), then once more when an
# eleventh would have come.
timeouts() { tb_log | grep -c 'ERRO.*i/o timeout' || true; }
tb_wait 60 eval '[ "$(timeouts)" -ge 10 ]' || true
sleep 2
errors=$(timeouts)
[ "$errors" = 10 ] || fail "$errors error lines, not 10"
# Whole dates, not times of day: the ten seconds may span midnight (the zone is GMT).
stamps=$(tb_log | grep 'ERRO.*i/o timeout' | sed 's/.*\[\([0-9-]* [0-9:]*\) .*/\1/' |
  while read -r stamp; do date -u -d "$stamp" +%s; done)
span=$(( $(tail -n 1 <<<"$stamps") - $(head -n 1 <<<"$stamps") ))
[ "$span" -ge 8 ] && [ "$span" -le 10 ] || fail "ten errors over ${span}s"

# Disabled: no sync command; the zone name still changes; bad periods and zones the clock
# would not run in (it takes whole hours only) are refused.
answer=$(tb_cmd "set $(ntp_section false 10.77.0.99 100 GMT+05:30)")
[[ "$answer" == "invalid 'tz': 'GMT+05:30', must be GMT or GMT followed by"* ]] ||
  fail "GMT+05:30 taken: $answer"
# The line is written between these two readings of the clock (a minute may turn in between).
before=$(date -u '+%H:%M')
[ "$(tb_cmd "set $(ntp_section false 10.77.0.99 100 GMT+0)")" = null ] || fail "set disabled"
tb_wait 5 tb_log_has "client NTP disabled" || fail "not disabled"
[ "$(tb_cmd 'call NTP sync')" = "not found" ] || fail "sync while disabled"
tb_wait 5 tb_log_has "GMT+0]" || fail "log times without the new zone name"
line=$(tb_log | grep 'GMT+0]' | tail -n 1)
after=$(date -u '+%H:%M')
grep -q -e " $before:" -e " $after:" <<<"$line" || fail "GMT+0 is not UTC: $line"
[ "$(tb_cmd "set $(ntp_section true 10.77.0.99 -1 GMT)")" = "not support" ] || fail "period -1 taken"
[ "$(jq -r .ntp.period "$board/user_data/config.json")" = 100 ] || fail "section changed"
tb_console_close

# chronyd: a real server; a clock in step is left alone, the sync command answers.
cat >"$work/chrony.conf" <<CONF
local stratum 8
allow 10.77.0.0/24
cmdport 0
pidfile $work/chronyd.pid
driftfile $work/chrony.drift
CONF
tb_peer chronyd chronyd -x -d -f "$work/chrony.conf"
tb_wait 30 bash -c "ip netns exec $L ss -Hlun 'sport = :123' | grep -q ." || fail "chronyd does not listen"
board=$(tb_board chrony)
tb_config "$board" "$(ntp_section true 10.77.0.1 0 GMT)"
tb_console "$board" ntp
# The command is there once the service has started ("not found" before that, on a loaded
# machine for longer than a fixed wait gave it).
answer=
sync_answered() {
  answer=$(tb_cmd 'call NTP sync')
  [ "$answer" != "not found" ]
}
tb_wait 30 sync_answered || fail "no NTP service"
[ "$answer" = null ] || fail "sync: $answer"
tb_log_has "ERRO" && fail "errors against chronyd: $(tb_log | grep ERRO | head -3)"
[ "$(records "$board")" = 0 ] || fail "a clock in step was set"
tb_console_close
echo ok
