#!/usr/bin/env bash
# PPPoE control on the test bed with a stand-in pppd (tests/net/pppd_standin.py)
# and a TUN ppp0: options file, the report's route and resolver file, reports
# that must change nothing, and the daemon stopped when PPPoE is switched off.
source "${HOVAR_SOURCE_DIR:?}/tests/support/net_testbed.sh"
tb_init
command -v socat >/dev/null || fail "socat is missing: run scripts/install-deps"
ip -n "$C" tuntap add dev ppp0 mode tun
ip -n "$C" link set dev ppp0 up

board=$(tb_board cam)
mkdir -p "$board/usr/sbin"
cp "$src/tests/net/pppd_standin.py" "$board/usr/sbin/pppd"
chmod 755 "$board/usr/sbin/pppd"
echo '{"ifname":"ppp0","dns1":"10.77.0.1"}' >"$board/run/pppd-report.json"
section='{"pppoe": {"enabled": true, "peer": " AC1 ", "username": "user", "password": "a'"'"'b\\c"}}'
tb_config "$board" "$section"
sock=$board/tmp/pppoe.sock
log_has() { tb_log_has "$1"; }

tb_console "$board" pppoe
route_ok() { ip -n "$C" route show proto 16 | grep -q '^default dev ppp0'; }
tb_wait 10 route_ok || fail "no default route through ppp0: $(ip -n "$C" route show proto 16)"
resolver_ok() { [ "$(cat "$board/etc/resolv.conf")" = "nameserver 10.77.0.1" ]; }
tb_wait 10 resolver_ok || fail "resolv.conf: $(cat "$board/etc/resolv.conf")"
opts=$board/tmp/pppoe.options
[ "$(stat -c %a "$opts")" = 600 ] || fail "options file mode $(stat -c %a "$opts")"
[ "$(cat "$board/run/pppd-argv")" = $'file\n'"$opts" ] || fail "argv: $(cat "$board/run/pppd-argv")"
[ "$(sed -n 2,3p "$opts")" = $'name \'user\'\npassword \'a\\\'b\\\\c\'' ] || fail "quoting: $(sed -n 2,3p "$opts")"
[ "$(tail -n 1 "$opts")" = "rp_pppoe_ac 'AC1'" ] || fail "peer line: $(tail -n 1 "$opts")"
[ "$(stat -c %a "$sock")" = 600 ] || fail "socket mode $(stat -c %a "$sock")"

# Reports that must change nothing.
routes=$(ip -n "$C" route show table all)
resolv=$(cat "$board/etc/resolv.conf")
unchanged() {
  [ "$(ip -n "$C" route show table all)" = "$routes" ] || fail "$1 changed the routes"
  [ "$(cat "$board/etc/resolv.conf")" = "$resolv" ] || fail "$1 changed resolv.conf"
}
echo notjson | socat - "UNIX-CONNECT:$sock"
tb_wait 5 log_has "failed to decode json:" || fail "no decode error"
unchanged "not JSON"
echo '{"Ifname":"nope0","Dns1":"10.77.0.9"}' | socat - "UNIX-CONNECT:$sock"
tb_wait 5 log_has "failed to get interface nope0:" || fail "no interface error"
unchanged "an unknown interface"
printf '{"Ifname":"ppp0","Dns1":"1.2.3.4\\nsearch evil"}' | socat - "UNIX-CONNECT:$sock"
tb_wait 5 log_has "invalid pppoe report" || fail "a forged DNS value was not refused"
unchanged "a forged DNS value"
if echo '{"Ifname":"ppp0","Dns1":"10.77.0.66"}' |
  setpriv --reuid 65534 --regid 65534 --clear-groups socat - "UNIX-CONNECT:$sock" 2>/dev/null; then
  sleep 1
fi
unchanged "an unprivileged client"
# A silent client is cut off after its deadline; the next report still applies.
(sleep 8 | socat - "UNIX-CONNECT:$sock") &
tb_pids+=("$!")
sleep 0.5
echo '{"ifname":"ppp0","dns1":"10.77.0.7","dns2":"10.77.0.8"}' | socat - "UNIX-CONNECT:$sock"
tb_wait 8 bash -c "[ \"\$(cat '$board/etc/resolv.conf')\" = \$'nameserver 10.77.0.7\\nnameserver 10.77.0.8' ]" ||
  fail "the report after a silent client: $(cat "$board/etc/resolv.conf")"

# Values with a line break are refused and leave the section as it was.
for bad in '"u\nplugin x.so"' '"u\r"'; do
  out=$(tb_cmd "set {\"pppoe\": {\"enabled\": true, \"username\": $bad}}")
  [ "$out" = "not support" ] || fail "a control character was taken: $out"
done
[ "$(jq -r .pppoe.username "$board/user_data/config.json")" = user ] || fail "section changed"

# Off: the daemon gets SIGTERM and no child is left.
[ "$(tb_cmd 'set {"pppoe": {"enabled": false}}')" = null ] || fail "set off"
tb_wait 5 grep -q SIGTERM "$board/run/pppd-exit" 2>/dev/null || fail "pppd not stopped"
tb_wait 5 bash -c "[ -z \"\$(pgrep -P $tb_console_pid)\" ]" || fail "children left: $(pgrep -P "$tb_console_pid")"
tb_console_close
# The real pppd parses what the service wrote (2: an option error).
rc=0
/usr/sbin/pppd file "$opts" dryrun >"$work/dryrun.log" 2>&1 || rc=$?
[ "$rc" != 2 ] || fail "pppd refuses the options: $(cat "$work/dryrun.log")"
grep -q "Couldn't load plugin" "$work/dryrun.log" && fail "pppd: $(cat "$work/dryrun.log")"
echo ok
