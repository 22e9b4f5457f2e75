#!/usr/bin/env bash
# WS-Discovery when the network comes up after the daemon, as with DHCP at boot: the camera's
# address comes from dnsmasq, started only once discovery runs without one, and the camera's
# namespace gets no multicast route but what its network service sets. Judged by a Python
# multicast peer and the npm "onvif" client's probe; a ProbeMatches sent to the camera, as
# another camera would answer, must get no answer.
source "${HOVAR_SOURCE_DIR:?}/tests/onvif/onvif_lib.sh"
tb_init
command -v dnsmasq >/dev/null || fail "dnsmasq is missing: run scripts/install-deps"
board=$(onvif_board)
tb_config "$board" '{"network": {"mode": "dhcp"}}'
peer() { ip netns exec "$L" "$py" "$src/tests/onvif/discovery_peer.py" "$@"; }
client() { # client STEP...: one JSON line per step in $work/client.out
  ip netns exec "$L" env NODE_PATH="$node_dir/node_modules" timeout 60 node "$node_dir/onvif_client.js" \
    "$cam_ip" "$onvif_port" admin "$(cat "$board/run/admin-password")" wss "$@" >"$work/client.out" \
    2>"$work/client.err" || true
}
now_ms() { date +%s%3N; }
# Only the peers' side routes multicast: its LAN has no default route.
ip -n "$L" route replace 224.0.0.0/4 dev lan0

tb_console "$board" network onvif
tb_wait 20 tb_log_has "probeListener() thread begin OK" || fail "discovery did not start: $(tb_log | tail -5)"
tb_wait 10 tb_log_has "join group 239.255.255.250: No such device; trying again" ||
  fail "the group was joinable before the network was up: $(tb_log | grep -i group)"
[ -z "$(ip -n "$C" -4 -o addr show dev eth0)" ] || fail "eth0 addressed before any lease"

# The lease: the camera's usual address, the LAN's router.
rm -f "$work/hellos"
tb_peer hellos "$py" "$src/tests/onvif/discovery_peer.py" listen "$work/hellos" 120
listener=$tb_peer_pid
tb_wait 10 test -e "$work/hellos" || fail "the listener did not join the group"
tb_peer dnsmasq dnsmasq --no-daemon --conf-file=/dev/null --port=0 --interface=lan0 --bind-interfaces \
  --user=root --pid-file="$work/dnsmasq.pid" --dhcp-range="$cam_ip,$cam_ip,255.255.255.0,120s" \
  --dhcp-option=option:router,"$tb_lan_ip" --dhcp-leasefile="$work/leases" --log-dhcp
tb_wait 30 bash -c "ip -n '$C' -4 -o addr show dev eth0 | grep -q '$cam_ip/'" ||
  fail "no lease: $(ip -n "$C" -4 -o addr show dev eth0) $(tail -5 "$work/dnsmasq.log")"
addressed=$(now_ms)

# A probe is answered within 5 s of the address.
answered=
while (($(now_ms) - addressed < 5000)); do
  peer probe "$work/reply" dn:NetworkVideoTransmitter 0.5
  if [ -s "$work/reply" ]; then answered=$(now_ms); break; fi
done
[ -n "$answered" ] || fail "no probe answered within 5 s of the address: $(tb_log | grep -iE 'group|probe|hello')"
xml_ok
[ "$(xpath "string(//*[local-name()='XAddrs'])")" = "http://$cam_ip:$onvif_port/onvif/device_service" ] ||
  fail "probe answer: $(cat "$work/reply")"
[ -z "$(ip -n "$C" route show 224.0.0.0/4)" ] || fail "a multicast route on the camera's side"
# The start's Hello, held until the group could be joined, comes from the new address.
tb_wait 10 grep -q 'discovery/Hello' "$work/hellos" || fail "no hello after the lease: $(tb_log | grep -i hello)"
[ "$(jq -r 'select(.xml | contains("discovery/Hello")) | .from' "$work/hellos" | sort -u)" = "$cam_ip" ] ||
  fail "hello sources: $(cat "$work/hellos")"
tb_stop "$listener" || true

client probe
[ "$(jq -r 'select(.step == "probe") | .value[0].xaddrs' "$work/client.out")" = \
  "http://$cam_ip:$onvif_port/onvif/device_service" ] || fail "npm probe: $(cat "$work/client.out" "$work/client.err")"

# A response is never answered, sent to the group or to the camera itself.
peer matches "$work/reply" "$cam_ip"
[ ! -s "$work/reply" ] || fail "a ProbeMatches was answered: $(cat "$work/reply")"
peer matches "$work/reply" 239.255.255.250
[ ! -s "$work/reply" ] || fail "a multicast ProbeMatches was answered: $(cat "$work/reply")"
tb_console_close || fail "the console failed to stop"
echo PASS
