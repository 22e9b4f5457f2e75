#!/usr/bin/env bash
# UPnP port mapping against miniupnpd (nftables back end) acting as the LAN's
# router: both configured mappings become dnat rules to the camera, and a
# disabled service sends no search at all. (Protocol 6 is TCP, 17 UDP.)
source "${HOVAR_SOURCE_DIR:?}/tests/support/net_testbed.sh"
tb_init

# The router's outside: a public-looking address (miniupnpd refuses private ones) on a veth
# pair that leads nowhere.
ip -n "$L" link add wan0 type veth peer name wan1
ip -n "$L" addr add 5.6.7.8/24 dev wan0
ip -n "$L" link set wan0 up
ip -n "$L" link set wan1 up
ip netns exec "$L" nft -f - <<'NFT'
table inet filter {
  chain miniupnpd { }
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
  chain prerouting { type nat hook prerouting priority dstnat; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority srcnat; policy accept; jump postrouting_miniupnpd; }
}
NFT
cat >"$work/miniupnpd.conf" <<CONF
ext_ifname=wan0
ext_ip=5.6.7.8
listening_ip=lan0
http_port=5000
enable_natpmp=no
enable_upnp=yes
secure_mode=yes
system_uptime=yes
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b
upnp_table_name=filter
upnp_nat_table_name=filter
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1-65535 10.77.0.0/24 1-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF

static='{"log": {"level": 5}, "network": {"mode": "static", "ip_addr": "10.77.0.2",
  "netmask": "255.255.255.0", "gateway": "10.77.0.1", "dns1": "", "dns2": "", "QoS": false}}'

# Disabled: nothing on the SSDP port for 15 s.
board=$(tb_board off)
tb_config "$board" "$static"
tb_spawn "$L" tcpdump tcpdump -lni lan0 udp port 1900
dump_pid=$tb_spawn_pid
tb_console "$board" network upnp
tb_wait 15 grep -q "client UPnP disabled" "$work/console.log" || fail "no disabled line"
sleep 15
tb_console_close || fail "console exit"
tb_stop "$dump_pid" || true
! grep -q "UDP" "$work/tcpdump.log" || fail "disabled service searched: $(cat "$work/tcpdump.log")"

tb_peer miniupnpd /usr/sbin/miniupnpd -d -f "$work/miniupnpd.conf"
# The router answers searches only once it listens; the camera searches again every few seconds.
ssdp_up() { ip netns exec "$L" ss -Hlun 'sport = :1900' | grep -q .; }
tb_wait 30 ssdp_up || fail "miniupnpd does not listen on 1900"
board=$(tb_board on)
tb_config "$board" "$static"
tb_config "$board" '{"upnp": {"enabled": true, "mapping": [
  {"external_port": 8554, "protocol": "TCP", "internal_port": 554, "enabled": 1},
  {"external_port": 8555, "protocol": "UDP", "internal_port": 6970, "enabled": 0}]}}'
tb_console "$board" network upnp
mapped() { [ "$(grep -c 'port mapping successful' "$work/console.log")" -eq 2 ]; }
tb_wait 60 mapped || fail "mappings: $(tb_log console | grep -i upnp | tail -8)"
rules=$(ip netns exec "$L" nft list chain inet filter prerouting_miniupnpd)
grep -q '0x6 th dport 8554 dnat ip to 10.77.0.2:554' <<<"$rules" || fail "no TCP rule: $rules"
grep -q '0x11 th dport 8555 dnat ip to 10.77.0.2:6970' <<<"$rules" || fail "no UDP rule: $rules"
tb_console_close || fail "console exit"
echo PASS
