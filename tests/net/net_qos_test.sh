#!/usr/bin/env bash
# DSCP marking of reported media ports: one mangle rule per list entry while
# QoS is on, AF41 on the wire, none after "del", a restart or QoS off; and the
# namespace guard: a console that is its own PID 1 changes nothing.
source "${HOVAR_SOURCE_DIR:?}/tests/support/net_testbed.sh"
tb_init

section='{"network": {"mode": "static", "ip_addr": "10.77.0.2", "netmask": "255.255.255.0",
  "gateway": "10.77.0.1", "dns1": "", "dns2": "", "QoS": true}}'
rules() { ip netns exec "$C" iptables -t mangle -S POSTROUTING | grep -- '-j DSCP' || true; }
count() { rules | grep -c -- "$1" || true; }
addr_is() { [ "$(ip -n "$C" -4 -o addr show dev eth0 | awk '{print $4}')" = "$1" ]; }

board=$(tb_board cam)
tb_config "$board" "$section"
tb_console "$board" network
tb_wait 10 addr_is 10.77.0.2/24 || fail "eth0 not addressed"

mark='--sport 554 -j DSCP --set-dscp 0x22'
for _ in 1 2; do [ "$(tb_cmd 'call net QosPort TCP new u:554')" = null ] || fail "QosPort refused"; done
[ "$(count "$mark")" = 2 ] || fail "after two reports: $(rules)"

# A reply from port 554 leaves with AF41 (TOS 0x88).
tb_spawn "$C" listener "$py" -c '
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.77.0.2", 554)); s.listen(1)
c, _ = s.accept(); c.recv(16); c.sendall(b"pong"); c.close()'
listener=$tb_spawn_pid
tb_peer tcpdump tcpdump -i lan0 -n -v -l -c 2 'tcp src port 554 and tcp[tcpflags] & tcp-push != 0'
tb_wait 30 grep -q "listening on lan0" "$work/tcpdump.log" || fail "tcpdump did not start"
ip netns exec "$L" "$py" -c '
import socket, time
for _ in range(50):
    try:
        c = socket.create_connection(("10.77.0.2", 554), 1); break
    except OSError:
        time.sleep(0.1)
c.sendall(b"ping"); c.recv(16)'
wait "$listener"
tb_wait 5 grep -q "tos 0x88" "$work/tcpdump.log" || fail "no AF41 mark: $(cat "$work/tcpdump.log")"
tb_stop "$tb_peer_pid" || true

[ "$(tb_cmd 'call net QosPort tcp del u:554')" = null ] || fail "del refused"
[ -z "$(rules)" ] || fail "after del: $(rules)"

# Two listed ports and a restart: still one rule each.
tb_cmd 'call net QosPort udp new u:5000' >/dev/null
tb_cmd 'call net QosPort tcp new u:8554' >/dev/null
[ "$(tb_cmd "set $(jq -c '.network.dns1 = "10.77.0.1"' <<<"$section")")" = null ] || fail "set refused"
tb_wait 10 grep -q "nameserver 10.77.0.1" "$board/etc/resolv.conf" || fail "no restart"
sleep 1
[ "$(rules | wc -l)" = 2 ] && [ "$(count 'udp --sport 5000')" = 1 ] && [ "$(count 'tcp --sport 8554')" = 1 ] ||
  fail "after a restart: $(rules)"
# Shapes that could become other iptables arguments never run.
tb_cmd 'call net QosPort icmp new u:1' >/dev/null
tb_cmd 'call net QosPort tcp new u:0' >/dev/null
[ "$(rules | wc -l)" = 2 ] || fail "odd reports ran: $(rules)"

[ "$(tb_cmd "set $(jq -c '.network.QoS = false' <<<"$section")")" = null ] || fail "set refused"
tb_wait 5 bash -c "! ip netns exec $C iptables -t mangle -S POSTROUTING | grep -q DSCP" || fail "QoS off left: $(rules)"
tb_log_has "QOS changed" || fail "no QOS changed line"
tb_console_close

# The guard: as its own PID 1 the console cannot tell its namespace from the
# machine's, so it must change nothing and say why.
ip -n "$C" addr flush dev eth0
ip -n "$C" addr add 10.99.0.5/16 dev eth0
ip -n "$C" link set dev eth0 down
state() {
  ip -n "$C" -4 -o addr show
  ip -n "$C" route show table all
  ip netns exec "$C" iptables -t mangle -S
}
before=$(state)
board2=$(tb_board guard)
tb_config "$board2" "$section"
TB_WRAP="unshare --pid --fork --mount-proc" tb_console "$board2" network
tb_wait 10 bash -c "sed 's/\x1b\[[0-9;]*m//g' $work/console.log | grep -q 'failed to start network: refusing to change'" ||
  fail "no refusal: $(tail -5 "$work/console.log")"
tb_cmd "set $(jq -c '.network.mode = "none"' <<<"$section")" >/dev/null
tb_cmd 'call net QosPort tcp new u:554' >/dev/null
tb_wait 10 bash -c "sed 's/\x1b\[[0-9;]*m//g' $work/console.log | grep -q 'failed to run \[iptables.*refusing to change the mangle table'" ||
  fail "iptables not refused: $(tail -5 "$work/console.log")"
tb_console_close
[ "$(state)" = "$before" ] || fail "the guard let a change through: $(diff <(echo "$before") <(state))"
tb_log_has "failed to set address on loopback interface: refusing" || fail "loopback not refused"
echo ok
