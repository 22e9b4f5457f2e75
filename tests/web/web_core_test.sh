#!/usr/bin/env bash
# The web service on the test bed with the real network service: listeners open as soon as the
# camera has an address, follow a port change, and equal ports are refused.
source "${HOVAR_SOURCE_DIR:?}/tests/support/net_testbed.sh"
tb_init

static='{"network": {"mode": "static", "ip_addr": "10.77.0.2", "netmask": "255.255.255.0",
  "gateway": "10.77.0.1", "dns1": "", "dns2": "", "QoS": false}}'
board=$(tb_board cam)
# The whole section, as the user file replaces sections whole; no addressing yet.
tb_config "$board" "$(jq -c '.network.mode = "none"' <<<"$static")"
tb_console "$board" network http

code() { ip netns exec "$L" curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$1" || true; }

# No address for ten seconds: nothing listens.
sleep 10
[ "$(code http://10.77.0.2/)" = 000 ] || fail "served without an address"

[ "$(tb_cmd "set $(jq -c . <<<"$static")")" = null ] || fail "static set refused"
has_addr() { ip -n "$C" -4 -o addr show dev eth0 | grep -q 10.77.0.2/24; }
tb_wait 10 has_addr || fail "no address"
start=$(date +%s%N)
listens() { ip netns exec "$C" ss -Hltn "sport = :80" | grep -q .; }
tb_wait 30 listens || fail "HTTP never listened"
elapsed=$((($(date +%s%N) - start) / 1000000))
# The service looks for its address four times a second; the bound only tells that from a wait
# of many seconds, and leaves a loaded machine (seen: 2.9 s at eight times the cores) its room.
[ "$elapsed" -lt 5000 ] || fail "HTTP listened ${elapsed} ms after the address appeared"
serves() { [ "$(code "$1")" = 200 ]; }
tb_wait 30 serves http://10.77.0.2/ || fail "HTTP does not answer from the LAN"

# A port change: the old port refuses, the new one serves.
[ "$(tb_cmd 'set {"httpd": {"port_http": 8080, "port_https": 8443}}')" = null ] || fail "port set refused"
tb_wait 10 serves http://10.77.0.2:8080/ || fail "new port does not serve"
ip netns exec "$L" curl -s -o /dev/null --max-time 2 http://10.77.0.2/ && fail "old port still serves"
rc=0
ip netns exec "$L" curl -s -o /dev/null --max-time 2 http://10.77.0.2/ || rc=$?
[ "$rc" = 7 ] || fail "old port: curl exit $rc, want 7 (refused)"

# Equal ports are refused and change nothing.
answer=$(tb_cmd 'set {"httpd": {"port_http": 8081, "port_https": 8081}}')
[ "$answer" = "not support" ] || fail "equal ports answered: $answer"
tb_wait 10 serves http://10.77.0.2:8080/ || fail "refused change stopped the server"
tb_console_close
echo ok
