#!/usr/bin/env bash
# Connection slots against a peer that is not loopback: every slot held by
# silent connections, then by connections that send a blank line every 5 s;
# a logged-in DESCRIBE from the same host still gets its description, the
# holders are closed, and a client playing meanwhile loses no packet.
source "$(dirname "$0")/rtsp_lib.sh"
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for network namespaces"; exit 77; }

two_hosts 10.205

password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
export RTSP_TESTBED_ADMIN_PASSWORD=$password
reserve_port port
make_fixtures
write_config "$port"
start_testbed "$net.1" "$port" ip netns exec "$srv"

ip netns exec "$cli" "$py" "$(dirname "$0")/rtsp_slots_check.py" "$net.1" "$port" admin "$password" \
  "$work/testbed.log" ||
  fail "connection slots"
grep -q 'to make room' "$work/testbed.log" || fail "no connection was closed to make room"
echo "rtsp slots test passed"
