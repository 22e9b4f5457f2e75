#!/usr/bin/env bash
# Connection slots against a peer that is not loopback: every slot held by
# silent connections, then by connections that send a blank line every 5 s;
# a logged-in DESCRIBE from the same host still gets its description, the
# holders are closed, and a client playing meanwhile loses no packet.
source "$(dirname "$0")/rtsp_lib.sh"
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for network namespaces"; exit 77; }

tag=$$
srv=rtsp-srv-$tag
cli=rtsp-cli-$tag
net=10.205.$((tag % 200 + 20))
cleanup_steps+=("ip netns delete $srv 2>/dev/null" "ip netns delete $cli 2>/dev/null")
ip netns add "$srv"
ip netns add "$cli"
ip link add "rs$tag" netns "$srv" type veth peer name "rc$tag" netns "$cli"
ip -n "$srv" addr add "$net.1/24" dev "rs$tag"
ip -n "$cli" addr add "$net.2/24" dev "rc$tag"
for ns in "$srv" "$cli"; do ip -n "$ns" link set lo up; done
ip -n "$srv" link set "rs$tag" up
ip -n "$cli" link set "rc$tag" up

password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
export RTSP_TESTBED_ADMIN_PASSWORD=$password
port=$(free_port)
make_fixtures
write_config "$port"
start_testbed "$net.1" "$port" ip netns exec "$srv"

ip netns exec "$cli" "$py" "$(dirname "$0")/rtsp_slots_check.py" "$net.1" "$port" admin "$password" ||
  fail "connection slots"
grep -q 'to make room' "$work/testbed.log" || fail "no connection was closed to make room"
echo "rtsp slots test passed"
