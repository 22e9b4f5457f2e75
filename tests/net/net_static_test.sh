#!/usr/bin/env bash
# The network service on the test bed, through the bus console: static
# addressing with its protocol-16 routes and resolver file, getInfo, the
# subscriber tables, and the gateway watch against a LAN that stops and
# resumes answering pings.
source "${HOVAR_SOURCE_DIR:?}/tests/support/net_testbed.sh"
tb_init

static='{"network": {"mode": "static", "ip_addr": "10.77.0.2", "netmask": "255.255.255.0",
  "gateway": "10.77.0.1", "dns1": "10.77.0.1", "dns2": "", "QoS": false}}'
board=$(tb_board cam)
tb_config "$board" "$static"
# An address the service must take away.
ip -n "$C" addr add 10.99.0.5/16 dev eth0

tb_console "$board" network
addr_is() { [ "$(ip -n "$C" -4 -o addr show dev eth0 | awk '{print $4}')" = "$1" ]; }
tb_wait 10 addr_is 10.77.0.2/24 || fail "eth0 has $(ip -n "$C" -4 -o addr show dev eth0)"

routes=$(ip -n "$C" route show proto 16)
expected=$'default via 10.77.0.1 dev eth0 src 10.77.0.2 \n10.77.0.1 dev eth0 scope link src 10.77.0.2 '
[ "$(sed 's/ *$//' <<<"$routes")" = "$(sed 's/ *$//' <<<"$expected")" ] || fail "routes: $routes"
[ "$(cat "$board/etc/resolv.conf")" = "nameserver 10.77.0.1" ] || fail "resolv.conf: $(cat "$board/etc/resolv.conf")"
[ "$(stat -c %a "$board/etc/resolv.conf")" = 644 ] || fail "resolv.conf mode $(stat -c %a "$board/etc/resolv.conf")"

[ "$(tb_cmd 'call net getInfo')" = '{"ip":"10.77.0.2","mask":"255.255.255.0","gateway":"10.77.0.1"}' ] ||
  fail "getInfo"
[ "$(tb_cmd 'call net delNetChangeSub foo')" = "foo: data exist" ] || fail "delNetChangeSub of nobody"
[ "$(tb_cmd 'sub net addNetChangeSub change')" = null ] || fail "addNetChangeSub"
[ "$(tb_cmd 'sub net add gw')" = null ] || fail "add"

# The gateway stops answering for ten seconds: one loss, then one return.
ip netns exec "$L" sysctl -qw net.ipv4.icmp_echo_ignore_all=1
tb_wait_line "event gw true" 5 || fail "no loss event"
sleep 10
ip netns exec "$L" sysctl -qw net.ipv4.icmp_echo_ignore_all=0
tb_wait_line "event gw false" 5 || fail "no return event"
sleep 2
[ "$(grep '^event gw' "$work/console.out")" = $'event gw true\nevent gw false' ] ||
  fail "gateway events: $(grep '^event gw' "$work/console.out")"

# Both DNS values empty: the resolver file stays byte for byte; a restart
# applies the address again and tells the change subscriber.
echo "# kept" >"$board/etc/resolv.conf"
before=$(sha256sum <"$board/etc/resolv.conf")
[ "$(tb_cmd "set $(jq -c '.network.dns1 = "" | .network.ip_addr = "10.77.0.3"' <<<"$static")")" = null ] ||
  fail "set refused"
tb_wait 10 addr_is 10.77.0.3/24 || fail "restart did not apply 10.77.0.3"
tb_wait_line "event change" 5 || fail "no address-change event"
[ "$(sha256sum <"$board/etc/resolv.conf")" = "$before" ] || fail "resolv.conf rewritten without servers"
tb_console_close || fail "console exit code"
tb_log_has "failed to start network" && fail "$(tb_log | grep 'failed to start network')"

# Mode "none": nothing is known.
board2=$(tb_board none)
tb_config "$board2" '{"network": {"mode": "none", "QoS": false}}'
tb_console "$board2" network
[ "$(tb_cmd 'call net getInfo')" = '{"ip":"<nil>","mask":"<nil>","gateway":"<nil>"}' ] || fail "getInfo in mode none"
tb_console_close
echo ok
