#!/usr/bin/env bash
# DHCP mode against dnsmasq on the test bed: the lease with its routes and
# resolver file, the bytes on the wire (tcpdump), renewal by unicast, a NAK
# from an authoritative server with another range, a DNS-only change, and a
# switch to static during discovery.
source "${HOVAR_SOURCE_DIR:?}/tests/support/net_testbed.sh"
tb_init
command -v dnsmasq >/dev/null || fail "dnsmasq is missing: run scripts/install-deps"
cap=$work/cap.pcap
lan_mac=$(ip -n "$L" -o link show lan0 | sed 's/.*link\/ether \([0-9a-f:]*\).*/\1/')

start_dnsmasq() { # RANGE DNS [extra options]
  local range=$1 dns=$2
  shift 2
  tb_peer dnsmasq dnsmasq --no-daemon --conf-file=/dev/null --port=0 --interface=lan0 --bind-interfaces \
    --user=root --pid-file="$work/dnsmasq.pid" --dhcp-range="$range,255.255.255.0,120s" \
    --dhcp-option=option:router,10.77.0.1 --dhcp-option=option:dns-server,"$dns" \
    --dhcp-option=option:T1,10 --dhcp-option=option:T2,20 --dhcp-leasefile="$work/leases" --log-dhcp "$@"
  dnsmasq_pid=$tb_peer_pid
  tb_wait 30 grep -q "DHCP, IP range" "$work/dnsmasq.log" || fail "dnsmasq did not start: $(cat "$work/dnsmasq.log")"
}
eth0_addr() { ip -n "$C" -4 -o addr show dev eth0 | awk '{print $4}'; }
addr_in() { [[ "$(eth0_addr)" =~ ^10\.77\.0\.$1/24$ ]]; }
frames() { "$py" "$src/tests/net/dhcp_capture.py" "$cap"; }

tb_peer tcpdump tcpdump -i lan0 -U -w "$cap" udp port 67 or udp port 68
tb_wait 30 grep -q "listening on lan0" "$work/tcpdump.log" || fail "tcpdump did not start"
start_dnsmasq 10.77.0.100,10.77.0.150 10.77.0.1,10.77.0.2

board=$(tb_board cam)
tb_config "$board" '{"network": {"mode": "dhcp", "QoS": false}}'
tb_console "$board" network
tb_wait 5 addr_in '(1[0-4][0-9]|150)' || fail "no lease within 5 s: $(eth0_addr)"
ip=$(eth0_addr)
ip=${ip%/24}
# The address comes first, then the routes, then the resolver file.
routes() { ip -n "$C" route show proto 16 | sed 's/ *$//'; }
routes_ok() { [ "$(routes)" = $'default via 10.77.0.1 dev eth0 src '"$ip"$'\n10.77.0.1 dev eth0 scope link src '"$ip" ]; }
tb_wait 10 routes_ok || fail "routes: $(routes)"
resolver_ok() { [ "$(cat "$board/etc/resolv.conf")" = $'nameserver 10.77.0.1\nnameserver 10.77.0.2' ]; }
tb_wait 10 resolver_ok || fail "resolv.conf: $(cat "$board/etc/resolv.conf")"
[ "$(tb_cmd 'call net getInfo')" = "{\"ip\":\"$ip\",\"mask\":\"255.255.255.0\",\"gateway\":\"10.77.0.1\"}" ] ||
  fail "getInfo"

# The wire: the first DISCOVER, checksums, and the renewal about T1 after the ACK.
tb_wait 20 bash -c "'$py' '$src/tests/net/dhcp_capture.py' '$cap' | grep -c '\"type\": 5' | grep -qx 2" ||
  fail "no renewal ACK: $(frames)"
frames | "$py" -c '
import json, sys
lan_mac, ip = sys.argv[1], sys.argv[2]
fs = [json.loads(l) for l in sys.stdin]
# Ours only: the server'"'"'s leave this host with the checksum to be filled by the "card".
bad = [f for f in fs if f["op"] == 1 and not (f["ip_ok"] and f["udp_ok"])]
assert not bad, "bad checksum: %s" % bad
d = next(f for f in fs if f["type"] == 1)
assert (d["src"], d["dst"], d["dst_mac"], d["sport"], d["dport"]) == \
    ("0.0.0.0", "255.255.255.255", "ff:ff:ff:ff:ff:ff", 68, 67), d
assert d["options"] == [[53, "01"], [55, "010304060f2a"], [12, ""], [255, ""]], d["options"]
acks = [f for f in fs if f["type"] == 5]
renewal = next(f for f in fs if f["type"] == 3 and f["t"] > acks[0]["t"])
assert renewal["dst_mac"] == lan_mac and renewal["dst"] == "10.77.0.1", renewal
assert renewal["src"] == ip and renewal["ciaddr"] == "0.0.0.0", renewal
assert 9 <= renewal["t"] - acks[0]["t"] <= 12, renewal["t"] - acks[0]["t"]
' "$lan_mac" "$ip" || fail "the capture does not match"
if tcpdump -r "$cap" -vv 'src port 68' 2>/dev/null | grep -q "bad cksum"; then fail "tcpdump reports a bad checksum"; fi

# An authoritative server with another range refuses the renewal: NAK, DISCOVER, a new address.
tb_stop "$dnsmasq_pid" || true
start_dnsmasq 10.77.0.200,10.77.0.250 10.77.0.1,10.77.0.2 --dhcp-authoritative
tb_wait 30 addr_in '2[0-4][0-9]|250' || fail "not moved into the new range: $(eth0_addr)"
frames | "$py" -c '
import json, sys
fs = [json.loads(l) for l in sys.stdin]
nak = next(i for i, f in enumerate(fs) if f["type"] == 6)
assert any(f["type"] == 1 for f in fs[nak:]), "no DISCOVER after the NAK"
' || fail "no NAK then DISCOVER: $(frames)"

# Other DNS servers at the next renewal: the resolver file stays as it is.
acks=$(frames | grep -c '"type": 5')
tb_stop "$dnsmasq_pid" || true
start_dnsmasq 10.77.0.200,10.77.0.250 10.77.0.9
tb_wait 25 bash -c "[ \$('$py' '$src/tests/net/dhcp_capture.py' '$cap' | grep -c '\"type\": 5') -gt $acks ]" ||
  fail "no renewal with the new server"
sleep 1
[ "$(cat "$board/etc/resolv.conf")" = $'nameserver 10.77.0.1\nnameserver 10.77.0.2' ] ||
  fail "a DNS-only change rewrote resolv.conf: $(cat "$board/etc/resolv.conf")"

# Static during discovery: the static address, no fallback, the client's thread gone.
static='{"network": {"mode": "static", "ip_addr": "10.77.0.2", "netmask": "255.255.255.0",
  "gateway": "10.77.0.1", "dns1": "", "dns2": "", "QoS": false}}'
[ "$(tb_cmd "set $(jq -c . <<<"$static")")" = null ] || fail "set static"
tb_wait 5 addr_in 2 || fail "static not applied: $(eth0_addr)"
sleep 1
threads() { ls "/proc/$tb_console_pid/task" | wc -l; }
baseline=$(threads)
tb_stop "$dnsmasq_pid" || true
[ "$(tb_cmd "set $(jq -c '.network.mode = "dhcp"' <<<"$static")")" = null ] || fail "set dhcp"
sleep 3
[ "$(threads)" -gt "$baseline" ] || fail "no DHCP client thread during discovery"
[ "$(tb_cmd "set $(jq -c '.network.ip_addr = "10.77.0.3"' <<<"$static")")" = null ] || fail "set static again"
tb_wait 5 addr_in 3 || fail "static not applied after discovery: $(eth0_addr)"
tb_wait 5 bash -c "[ \$(ls /proc/$tb_console_pid/task | wc -l) -eq $baseline ]" ||
  fail "threads: $(threads), baseline $baseline"
tb_log_has "DHCP server is not responding" && fail "the fallback ran"
tb_log_has "stopping DHCP client on eth0" || fail "the client was not stopped"
tb_console_close
echo ok
