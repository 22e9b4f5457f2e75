#!/usr/bin/env bash
# Motion Notify driven by the simulated scene's moving box, with the media
# service's detection on the test bed: an npm "onvif" push subscriber sees the
# state go 1 and 0 within 1 s of the detector's change while two dead
# consumers (one that accepts and never answers, one closed port) are
# subscribed too; a "videod" change during motion (detection restarts) gives
# 0 and then motion again, and after an "onvif" change (the service restarts)
# the Notifies go on, all without a new Subscribe.
source "${HOVAR_SOURCE_DIR:?}/tests/onvif/onvif_lib.sh"
command -v socat >/dev/null || { echo "FAIL: socat missing: run scripts/install-deps" >&2; exit 1; }
tb_init
board=$(onvif_board)
admin_pw=$(cat "$board/run/admin-password")
# Detection as sensitive as it goes with a hold of 1 s, on a still picture.
tb_config "$board" '{"videod": {"common": {"osd": {"enabled": false},
    "md": {"enabled": true, "anti_dither": 1, "sensitivity": 100, "threshold": 10,
           "rect": [{"Xleft": 0, "Ytop": 0, "Xright": 100, "Ybot": 100}]}},
  "streams": {"main_stream": {"width": 640, "height": 360, "cropWidth": 640, "cropHeight": 360, "fps": 15},
              "sub_stream": {"width": 320, "height": 240, "cropWidth": 320, "cropHeight": 240, "fps": 15}}}}'
sim=$board/run/mi-sim
mkdir -p "$sim"
box() { echo "{\"flat\": true, \"box\": $1}" >"$sim/scene.tmp" && mv "$sim/scene.tmp" "$sim/scene.json"; }
box false

tb_console "$board" network streamd onvif
onvif_network_up
tb_wait 30 bash -c "[ \$(ip netns exec '$C' ss -Hltn 'sport = :$onvif_port' | grep -c LISTEN) = 1 ]" ||
  fail "no listener on $onvif_port: $(tb_log | tail -5)"
# The detector's own view, beside the ONVIF handler in the same registry.
tb_wait 30 bash -c "grep -q 'MD begin' '$work/console.log'" || fail "detection did not start: $(tb_log | tail -5)"
# It answers the detector's state: no motion on the still picture. Its commands come on the bus
# a moment after "MD begin", once the detector's input is bound: asked until they answer.
md_state=
md_answers() { md_state=$(tb_cmd 'sub MD AddHandle watch') && { [ "$md_state" = false ] || [ "$md_state" = true ]; }; }
tb_wait 30 md_answers || fail "no motion registry: $md_state"
[ "$md_state" = false ] || fail "motion on the still picture"
# Each console line with its arrival time in ms.
(
  eval "exec $tb_console_fd>&-"
  tail -n +1 -F --pid=$$ "$work/console.out" 2>/dev/null | while IFS= read -r line; do
    t=${EPOCHREALTIME/./}
    echo "${t:0:-3} $line"
  done >"$work/console.timed"
) &

# Dead consumers first: one that accepts and never answers, one closed port.
tb_peer dead socat TCP-LISTEN:9100,fork,reuseaddr SYSTEM:'sleep 600'
tb_wait 30 bash -c "ip netns exec '$L' ss -Hltn 'sport = :9100' | grep -q LISTEN" || fail "no dead consumer"
for port in 9100 9101; do
  printf '%s' "$(soap12 '' "<Subscribe xmlns=\"http://docs.oasis-open.org/wsn/b-2\"><ConsumerReference><Address xmlns=\"http://www.w3.org/2005/08/addressing\">http://$tb_lan_ip:$port/notify</Address></ConsumerReference><InitialTerminationTime>PT2M</InitialTerminationTime></Subscribe>")" \
    >"$work/request"
  ip netns exec "$L" "$py" "$src/tests/onvif/soap_digest.py" "http://$cam_ip:$onvif_port/onvif/event_service" \
    admin "$admin_pw" "$work/request" >"$work/digest.out"
  [ "$(head -1 "$work/digest.out")" = 200 ] || fail "Subscribe of a dead consumer: $(head -c 300 "$work/digest.out")"
done

tb_peer push env NODE_PATH="$node_dir/node_modules" node "$node_dir/onvif_push.js" \
  "$cam_ip" "$onvif_port" admin "$admin_pw" "$tb_lan_ip" 9001 term
push=$tb_peer_pid
push_out=$work/push.log
states() { jq -r 'select(.topic) | .state' "$push_out" 2>/dev/null | tr -d '\n'; }
# want STATES SECONDS: waits until the subscriber has seen exactly STATES.
want() {
  tb_wait "$2" bash -c "[ \"\$(jq -r 'select(.topic) | .state' '$push_out' 2>/dev/null | tr -d '\n')\" = $1 ]" ||
    fail "Notify states '$(states)', want '$1': $(cat "$push_out") $(tb_log | grep -i 'onvif\|MD' | tail -5)"
}
# prompt N: the Nth Notify (1-based) came within 1 s of the detector's Nth change.
detector_events() { grep -E '^[0-9]+ event watch ' "$work/console.timed" || true; }
prompt() {
  local changed arrived
  changed=$(detector_events | sed -n "$(($1 - 1))p" | cut -d' ' -f1)
  arrived=$(jq -r 'select(.topic) | .at' "$push_out" | sed -n "${1}p")
  [ -n "$changed" ] && [ -n "$arrived" ] && [ $((arrived - changed)) -lt 1000 ] ||
    fail "Notify $1 at '$arrived', detector change at '$changed' ($(detector_events | tr '\n' ' '))"
}

want 0 15
[ "$(jq -r 'select(.address) | .address' "$push_out")" = "http://$cam_ip:$onvif_port/onvif/event_service/2" ] ||
  fail "subscription address: $(cat "$push_out")"
echo "ok: subscribed beside two dead consumers, state 0"

box true
want 01 10
prompt 2
box false
want 010 10
prompt 3
echo "ok: the box moves (1) and stops (0), each within 1 s of the detector"

# A "videod" change while the box moves: detection restarts, its final 0, then
# motion again on the same subscription.
box true
want 0101 10
prompt 4
[ "$(tb_cmd 'set {"videod": {"common": {"md": {"sensitivity": 99}}}}')" = null ] || fail "videod change refused"
want 010101 15
prompt 5
prompt 6
echo "ok: videod change during motion: 0, then 1 again"

# An "onvif" change while the box moves: the service restarts, the
# subscription stays and the Notifies go on.
starts=$(grep -c 'Start onvif service' "$work/console.log")
[ "$(tb_cmd 'set {"onvif": {"discovery_enabled": false}}')" = null ] || fail "onvif change refused"
tb_wait 10 bash -c "[ \$(grep -c 'Start onvif service' '$work/console.log') -gt $starts ]" || fail "onvif did not restart"
box false
want 0101010 15
box true
want 01010101 10
prompt 7
prompt 8
echo "ok: onvif change during motion: the Notifies go on"

signal_child TERM "$push"
tb_wait 15 eval '! own_child "$push"' || fail "the subscriber did not end"
[ "$(jq -r 'select(.unsubscribed != null) | .unsubscribed' "$push_out")" = true ] || fail "unsubscribe: $(cat "$push_out")"
# A post to the dead consumer in flight does not hold up the stop for long.
tb_console_close || fail "the console failed to stop: $(tb_log | tail -5)"
echo PASS
