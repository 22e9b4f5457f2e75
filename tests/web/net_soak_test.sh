#!/usr/bin/env bash
# A short, seeded network soak against the whole daemon (in the sanitizer suite it runs on the
# sanitized daemon): eviction beside pipelined file requests, TLS requests answered before their
# body is read, live-view opens and closes from a logged-in client, WS-Discovery responses sent
# to the camera and bursts of SSH connections from one address, then network changes while
# pages load. Every plain and TLS request from an ordinary client is answered; the daemon stays
# alive, reports nothing and stops cleanly.
source "${HOVAR_SOURCE_DIR:?}/tests/support/net_testbed.sh"
tb_init
cam=10.77.0.2
loose=10.77.0.1   # the flood's address
other=10.77.0.3   # an ordinary client's
viewer=10.77.0.4  # live viewers'
seed=${HOVAR_SOAK_SEED:-6401}
seconds=${HOVAR_SOAK_SECONDS:-45}  # of the first phase; longer runs by hand
changes=${HOVAR_SOAK_CHANGES:-10}  # network changes of the second phase
for a in $other $viewer; do ip -n "$L" addr add "$a/24" dev lan0; done

board=$(tb_board cam)
tb_config "$board" "{\"network\": {\"mode\": \"static\", \"ip_addr\": \"$cam\", \"netmask\": \"255.255.255.0\",
  \"gateway\": \"$tb_lan_ip\", \"dns1\": \"\", \"dns2\": \"\", \"QoS\": false}, \"log\": {\"level\": 2}}"
password=$(head -n 1 "$board/run/admin-password")
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "/CN=$cam" \
  -addext "subjectAltName=IP:$cam" -keyout "$board/user_data/server.key" \
  -out "$board/user_data/server.crt" 2>/dev/null || fail "no certificate"
tb_daemon "$board"
serves() { ip netns exec "$L" curl -sf -o /dev/null --max-time 5 "http://$cam/"; }
tb_wait 60 serves || fail "the web server does not answer: $(tb_log daemon | tail -5)"
tb_web_login "$cam" "$password"

soak() {
  ip netns exec "$L" timeout $((seconds + 200)) "$py" "$src/tests/web/net_soak.py" "$@" 2>&1 || true
}
alive() { kill -0 "$tb_daemon_pid" 2>/dev/null || fail "the daemon died: $(tb_log daemon | tail -30)"; }

out=$(soak churn "$cam" "$seed" "$seconds" "$loose" "$other" "$viewer" "$nonce" \
  "$board/user_data/server.crt" "$password")
echo "churn: $out"
alive
# What the daemon said of the ordinary client (pushed out, refused, cut), should one of its
# requests go unanswered.
[ "$(tail -1 <<<"$out")" = done ] ||
  fail "churn: $out
the daemon on $other: $(tb_log daemon | grep -aF "$other" | tail -20)"

out=$(soak netchange "$cam" "$seed" 40 "$loose" "$password" "$changes")
echo "network changes: $out"
alive
[ "$(tail -1 <<<"$out")" = done ] || fail "network changes: $out"

tb_wait 30 serves || fail "the web server does not answer after the soak"
rc=0
tb_stop "$tb_daemon_pid" || rc=$?
[ "$rc" = 0 ] || fail "the daemon exited with $rc: $(tb_log daemon | grep -av DEBU | tail -30)"
if tb_log daemon | grep -aE 'AddressSanitizer|LeakSanitizer|ThreadSanitizer|runtime error:'; then
  fail "the sanitizer reported"
fi
echo ok
