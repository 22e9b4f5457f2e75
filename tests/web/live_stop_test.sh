#!/usr/bin/env bash
# SIGTERM with 25 live viewers connected, some of which have stopped reading: the daemon ends
# with code 0 soon after its stop sequence and does not wait for the web server, which is never
# stopped.
source "${HOVAR_SOURCE_DIR:?}/tests/support/net_testbed.sh"
tb_init
cam=10.77.0.2
viewers=25
stalled=5
# An unloaded stop takes well under a second, a sanitized daemon beside two dozen others on
# eight cores took 9.8 s: the bound only catches a stop that waits for the stalled viewers. That
# the stop sequence passes the web server by is read from the log, which no load changes.
limit=20

board=$(tb_board cam)
tb_config "$board" "{\"network\": {\"mode\": \"static\", \"ip_addr\": \"$cam\",
  \"netmask\": \"255.255.255.0\", \"gateway\": \"10.77.0.1\", \"dns1\": \"\", \"dns2\": \"\"}}"
tb_daemon "$board"
serves() { ip netns exec "$L" curl -sf -o /dev/null --max-time 2 "http://$cam/"; }
tb_wait 30 serves || fail "the web server does not answer"

password=$(head -n 1 "$board/run/admin-password")
nonces=()
for _ in $(seq "$viewers"); do
  nonces+=("$(ip netns exec "$L" "$py" "$src/src/services/httpd/testdata/digest_login.py" \
    "http://$cam/get_user_info" admin "$password" | sed -n 2p)")
done
tb_peer viewers "$py" "$src/tests/web/live_viewers.py" "ws://$cam" "$stalled" "${nonces[@]}"
tb_wait 60 grep -q '^ready' "$work/viewers.log" || fail "the viewers got no media: $(tail -5 "$work/viewers.log")"

start=$(date +%s.%N)
signal_child TERM "$tb_daemon_pid"
for _ in $(seq 300); do own_child "$tb_daemon_pid" || break; sleep 0.1; done
if own_child "$tb_daemon_pid"; then
  fail "still running 30 s after SIGTERM; threads: $(cat /proc/"$tb_daemon_pid"/task/*/comm | sort | uniq -c | tr -s ' \n' ' ')"
fi
rc=0
wait "$tb_daemon_pid" || rc=$?
took=$(echo "$(date +%s.%N) - $start" | bc)
printf "ended %.2f s after SIGTERM, exit code %s\n" "$took" "$rc"
[ "$rc" = 0 ] || fail "exit code $rc after SIGTERM: $(tb_log daemon | tail -3)"
tb_log_has "stopping service upnp" daemon || fail "the stop sequence did not run to its end"
# The stop sequence passes the web server by. (Its listeners may still restart meanwhile, when
# the network's own stop tells of a change, as it did on a loaded machine.)
! grep -qE "stopping service http( |$)" <(tb_log daemon) || fail "the web server was stopped"
(( $(echo "$took < $limit" | bc) )) || fail "ended only ${took} s after SIGTERM (limit ${limit} s)"
echo ok
