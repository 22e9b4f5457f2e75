#!/usr/bin/env bash
# WS-Discovery and the network settings on the test bed, judged by the npm
# "onvif" client (Discovery.probe and the network calls), node-onvif's
# startProbe, a Python multicast peer in the LAN namespace, iproute2 and xmllint.
source "${HOVAR_SOURCE_DIR:?}/tests/onvif/onvif_lib.sh"
tb_init
board=$(onvif_board)
# No time service here: its section as the time service would keep it.
tb_config "$board" '{"ntp": {"host": "pool.ntp.org"}, "network": {"dns_suffix": ""}}'
admin_pw=$(cat "$board/run/admin-password")
peer() { ip netns exec "$L" "$py" "$src/tests/onvif/discovery_peer.py" "$@"; }
# listen_hellos SECONDS: listens in the background for SECONDS into $work/hellos,
# returning once the group is joined (the file appears then); its PID in $listener.
listen_hellos() {
  rm -f "$work/hellos"
  # Spawned so that it holds neither the console's input nor a shell between it and a kill.
  tb_spawn "$L" listener "$py" "$src/tests/onvif/discovery_peer.py" listen "$work/hellos" "$1"
  listener=$tb_spawn_pid
  tb_wait 10 test -e "$work/hellos" || fail "the listener did not join the group"
}
client() { # client STEP...: one JSON line per step in $work/client.out
  ip netns exec "$L" env NODE_PATH="$node_dir/node_modules" timeout 60 node "$node_dir/onvif_client.js" \
    "$cam_ip" "$onvif_port" admin "$admin_pw" wss "$@" >"$work/client.out" 2>"$work/client.err" || true
}
step() { jq -c "select(.step == \"$1\")" "$work/client.out" | head -1; }
step_ok() { [ "$(step "$1" | jq -r .ok)" = true ] || fail "$1 failed: $(step "$1") $(cat "$work/client.err")"; }
user_network() { jq -r ".network.$1" "$board/user_data/config.json"; }

tb_console "$board" network onvif
onvif_network_up
tb_wait 10 bash -c "[ \$(ip netns exec '$C' ss -Hltn 'sport = :$onvif_port' | grep -c LISTEN) = 1 ]" ||
  fail "no listener on $onvif_port"
mac=$(ip -n "$C" -o link show eth0 | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2)
endpoint="urn:uuid:caf9a1fc-d34e-0187-4170-${mac//:/}"

# Hellos across two restarts, with growing message numbers, from the camera.
listen_hellos 9
tb_cmd 'set {"onvif": {"port": 8000, "xmlDump": true}}' >/dev/null
sleep 3
tb_cmd 'set {"onvif": {"port": 8000, "xmlDump": false}}' >/dev/null
wait "$listener"
hellos=$(jq -c 'select(.xml | contains("discovery/Hello"))' "$work/hellos")
[ "$(wc -l <<<"$hellos")" = 2 ] || fail "hellos: $(cat "$work/hellos")"
[ "$(jq -r .from <<<"$hellos" | sort -u)" = "$cam_ip" ] || fail "hello sources: $hellos"
mapfile -t numbers < <(jq -r .xml <<<"$hellos" | grep -o 'MessageNumber="[0-9]*"' | tr -dc '0-9\n')
[ "${#numbers[@]}" = 2 ] && [ "${numbers[1]}" -gt "${numbers[0]}" ] || fail "message numbers: ${numbers[*]}"
grep -q "$endpoint" "$work/hellos" || fail "hello endpoint: $endpoint"
# Each fits one datagram on a 1500-byte link: a fragment of a multicast datagram is often lost.
[ "$(jq '.xml | utf8bytelength' <<<"$hellos" | sort -n | tail -1)" -le 1472 ] ||
  fail "hello sizes: $(jq '.xml | utf8bytelength' <<<"$hellos")"

# Probes: answered unicast to the prober, well-formed; a display probe is not.
tb_wait 5 bash -c "ip netns exec '$C' ss -Hlun 'sport = :3702' | grep -q ."
peer probe "$work/reply"
[ -s "$work/reply" ] || fail "no ProbeMatches"
[ "$(stat -c %s "$work/reply")" -le 1472 ] || fail "ProbeMatches of $(stat -c %s "$work/reply") bytes"
xml_ok
[ "$(xpath "string(//*[local-name()='Address'])")" = "$endpoint" ] || fail "probe endpoint: $(cat "$work/reply")"
peer probe "$work/reply" dp0:NetworkVideoDisplay
[ ! -s "$work/reply" ] || fail "display probe answered: $(cat "$work/reply")"
client probe
step_ok probe
[ "$(step probe | jq -r '.value[0].address')" = "$endpoint" ] || fail "npm probe: $(step probe)"
[ "$(step probe | jq -r '.value[0].xaddrs')" = "http://$cam_ip:$onvif_port/onvif/device_service" ] ||
  fail "npm probe xaddrs: $(step probe)"
client startProbe
step_ok startProbe
[ "$(step startProbe | jq -c '.value.devices')" = "[{\"urn\":\"$endpoint\",\"xaddrs\":[\"http://$cam_ip:$onvif_port/onvif/device_service\"]}]" ] ||
  fail "node-onvif probe: $(step startProbe)"
# Its display probe is the one left unanswered.
[ "$(step startProbe | jq -c '.value.answered')" = '["Device","NetworkVideoTransmitter"]' ] ||
  fail "node-onvif probe types: $(step startProbe)"

# Discovery off: no answers, Hellos still sent.
listen_hellos 5
tb_cmd 'set {"onvif": {"discovery_enabled": false}}' >/dev/null
sleep 2
peer probe "$work/reply"
[ ! -s "$work/reply" ] || fail "answered with discovery off"
wait "$listener"
grep -q 'discovery/Hello' "$work/hellos" || fail "no hello with discovery off"

# The network reads.
client time capabilities interfaces dns ntp hostname protocols gateway
for s in interfaces dns ntp hostname protocols gateway; do step_ok "$s"; done
[ "$(step interfaces | jq -r '.value[0]["$"].token')" = eth0 ] || fail "interfaces: $(step interfaces)"
step interfaces | grep -q "\"hwAddress\":\"$mac\"" || fail "hw address $mac: $(step interfaces)"
step interfaces | grep -q '"prefixLength":24' || fail "prefix: $(step interfaces)"
step protocols | grep -q "\"port\":$onvif_port" || fail "protocols: $(step protocols)"
step gateway | grep -q "$tb_lan_ip" || fail "gateway: $(step gateway)"
step ntp | grep -q '"DNSname":"pool.ntp.org"' || fail "ntp: $(step ntp)"

# SetDNS: stored, static, and written to the resolver file.
client time capabilities setDns=10.77.0.53
step_ok setDns
tb_wait 5 bash -c "[ \"\$(jq -r .network.dns1 '$board/user_data/config.json')\" = 10.77.0.53 ]" ||
  fail "dns1 not stored: $(jq -c .network "$board/user_data/config.json")"
[ "$(user_network dns_suffix)" = lab ] && [ "$(user_network mode)" = static ] ||
  fail "SetDNS store: $(jq -c .network "$board/user_data/config.json")"
tb_wait 5 grep -q 'nameserver 10.77.0.53' "$board/etc/resolv.conf" || fail "resolver: $(cat "$board/etc/resolv.conf")"

# SetNetworkInterfaces: an unknown token, a refused address, then a new one.
iface() { # iface TOKEN ADDRESS: Digest as the administrator
  soap12 '' "<SetNetworkInterfaces xmlns=\"http://www.onvif.org/ver10/device/wsdl\"><InterfaceToken>$1</InterfaceToken><NetworkInterface><IPv4 xmlns=\"http://www.onvif.org/ver10/schema\"><Enabled>true</Enabled><Manual><Address>$2</Address><PrefixLength>24</PrefixLength></Manual><DHCP>false</DHCP></IPv4></NetworkInterface></SetNetworkInterfaces>" >"$work/request"
  ip netns exec "$L" "$py" "$src/tests/onvif/soap_digest.py" "http://$cam_ip:$onvif_port/onvif/device_service" \
    admin "$admin_pw" "$work/request" >"$work/digest.out"
  status=$(head -1 "$work/digest.out")
  tail -n +2 "$work/digest.out" >"$work/reply"
  xml_ok
}
iface eth1 10.77.0.7
[ "$status" = 400 ] && grep -q 'ter:InvalidNetworkInterface' "$work/reply" && [ "$(reason)" = "eth1 not found" ] ||
  fail "eth1: $status $(cat "$work/reply")"
iface eth0 999.1.1.1
[ "$status" = 400 ] && grep -q 'ter:InvalidArgVal' "$work/reply" || fail "999.1.1.1: $status $(cat "$work/reply")"
sleep 1
[ "$(user_network ip_addr)" = "$cam_ip" ] || fail "refused address stored"
# The first hello after the change comes from the new address; on a loaded machine the
# change and the service's restart may take many seconds, so the listener waits for it.
listen_hellos 60
iface eth0 10.77.0.7
[ "$status" = 200 ] || fail "new address: $status $(cat "$work/reply")"
first_hello() { jq -r 'select(.xml | contains("discovery/Hello")) | .from' "$work/hellos" 2>/dev/null | head -1; }
has_hello() { [ -n "$(first_hello)" ]; }
tb_wait 45 has_hello || true
kill "$listener" 2>/dev/null || true
wait "$listener" || true
tb_wait 15 bash -c "ip -n '$C' -4 -o addr show dev eth0 | grep -q '10.77.0.7/24'" || fail "address not applied"
[ "$(user_network ip_addr)" = 10.77.0.7 ] && [ "$(user_network netmask)" = 255.255.255.0 ] ||
  fail "store: $(jq -c .network "$board/user_data/config.json")"
[ "$(first_hello)" = 10.77.0.7 ] || fail "no hello from the new address: $(cat "$work/hellos")"
tb_console_close || fail "the console failed to stop"
echo PASS
