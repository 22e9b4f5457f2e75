#!/usr/bin/env bash
# DHCP mode with no server (about 5.5 minutes): DISCOVERs some 6 s apart with
# new transaction ids, the fixed fallback address at 300 s with 8.8.8.8 once
# in the resolver file, the fallback gateway answering the watch, and
# silence afterwards.
source "${HOVAR_SOURCE_DIR:?}/tests/support/net_testbed.sh"
tb_init
cap=$work/cap.pcap
frames() { "$py" "$src/tests/net/dhcp_capture.py" "$cap"; }

tb_peer tcpdump tcpdump -i lan0 -U -w "$cap" udp port 67 or udp port 68
tb_wait 30 grep -q "listening on lan0" "$work/tcpdump.log" || fail "tcpdump did not start"

board=$(tb_board cam)
tb_config "$board" '{"network": {"mode": "dhcp", "dns1": "10.77.0.1", "QoS": false}}'
tb_console "$board" network
start=$(date +%s.%N)
[ "$(tb_cmd 'sub net add gw')" = null ] || fail "add"

addr_is() { [ "$(ip -n "$C" -4 -o addr show dev eth0 | awk '{print $4}')" = "$1" ]; }
tb_wait 320 addr_is 192.168.1.1/24 || fail "no fallback address: $(ip -n "$C" -4 -o addr show dev eth0)"
at=$(awk -v a="$(date +%s.%N)" -v b="$start" 'BEGIN { printf "%.1f", a - b }')
echo "fallback after ${at}s"
# The limit is checked as each 6 s DISCOVER round ends, so the fallback comes up to a round late.
awk -v t="$at" 'BEGIN { exit !(t >= 294 && t <= 310) }' || fail "fallback after ${at}s, not 300 to 310"
# The address comes first, then the routes, then the resolver file.
resolver_is() { [ "$(tail -n 1 "$board/etc/resolv.conf")" = "nameserver $1" ]; }
tb_wait 20 resolver_is 8.8.8.8 || fail "resolv.conf: $(cat "$board/etc/resolv.conf")"
[ "$(grep -c 8.8.8.8 "$board/etc/resolv.conf")" = 1 ] || fail "8.8.8.8 twice"
[ "$(tb_cmd 'call net getInfo')" = '{"ip":"192.168.1.1","mask":"255.255.255.0","gateway":"192.168.1.2"}' ] ||
  fail "getInfo"
# The watch had no gateway until the fallback; 192.168.1.2 answers it now, so
# no loss is ever reported.
sleep 5
grep -q '^event gw true' "$work/console.out" && fail "the fallback gateway does not answer the watch"

last=$(frames | tail -n 1)
sleep 30
[ "$(frames | tail -n 1)" = "$last" ] || fail "DHCP frames after the fallback"
frames | "$py" -c '
import json, sys
fs = [json.loads(l) for l in sys.stdin]
assert all(f["type"] == 1 for f in fs), "not only DISCOVERs"
assert len({f["xid"] for f in fs}) == len(fs), "an xid used twice"
gaps = [b["t"] - a["t"] for a, b in zip(fs, fs[1:])]
assert len(fs) >= 45 and all(5.5 <= g <= 7 for g in gaps), gaps
' || fail "DISCOVER pattern: $(frames | wc -l) frames"
tb_console_close
echo ok
