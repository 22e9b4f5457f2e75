#!/usr/bin/env bash
# Motion detection in the media service on a sandbox board: the detection
# channel bound to the engine's detection port at 3 fps, "MD detecting" within
# 2 s of the scene's box starting to move, 50 live "md" changes leaving the
# thread and descriptor counts where they were, and no detection object left
# in the chip once the services stop.
set -euo pipefail

# A network namespace of its own for the RTSP port the media harness opens.
if [ -z "${HOVAR_IN_NETNS:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for a network namespace"; exit 77; }
  exec unshare --net env HOVAR_IN_NETNS=1 bash ${BASH_XTRACEFD:+-x} "$0" "$@"
fi
ip link set lo up

bin=${HOVAR_BINARY_DIR:?}
. "${HOVAR_SOURCE_DIR:?}/tests/support/own_child.sh"
command -v jq >/dev/null || { echo "jq missing"; exit 77; }
work=$(mktemp -d /tmp/hovar-md-XXXXXX)
harness=
cleanup() {
  [ -z "$harness" ] || { signal_child KILL "$harness"; wait "$harness" 2>/dev/null || true; }
  exec 3>&- || true
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [ ! -f "$work/harness.log" ] || tail -30 "$work/harness.log" >&2
  exit 1
}

board=$work/board
"$bin/sim/board/hovar-board" "$board" >/dev/null
jq '{videod: (.videod
    | .common.flick_control = 30 | .common.osd.enabled = false
    | .common.md = {enabled: true, anti_dither: 1, sensitivity: 100, threshold: 10,
                    rect: [{Xleft: 0, Ytop: 0, Xright: 100, Ybot: 100}]}
    | .streams.main_stream += {width: 640, height: 360, fps: 15, codec: "h264"}
    | .streams.sub_stream += {width: 320, height: 240, fps: 15, codec: "h264"})}' \
  "$board/zorva/config.json" >"$board/user_data/config.json"
sim=$board/run/mi-sim
mkdir -p "$sim"
scene() { echo "{\"flat\": true, \"box\": $1}" >"$sim/scene.tmp" && mv "$sim/scene.tmp" "$sim/scene.json"; }
scene false

mkfifo "$work/in"
(cd "$board" && exec env HOVAR_ROOT="$board" "$bin/tests/media-harness" <"$work/in" >"$work/answers" \
  2>"$work/harness.log") &
harness=$!
exec 3>"$work/in"

state() { jq -c "$1" "$sim/state.json" 2>/dev/null || true; }
bound='[.bindings[] | select(.dst == "VDF:0:0:0" and .src == "VPE:0:0:2" and .dst_fps == 3)] | length'
for _ in $(seq 100); do
  [ "$(state "$bound")" = 1 ] && break
  own_child "$harness" || fail "the harness ended early"
  sleep 0.1
done
[ "$(state "$bound")" = 1 ] || fail "no VDF channel bound to VPE port 2 at 3 fps: $(state .bindings)"
[ "$(state '.vdf.channels[0].chn')" = 0 ] || fail "no VDF channel 0: $(state .vdf)"
echo "ok: VDF channel 0 bound to VPE:0:0:2 at 3 fps"

sleep 1
grep -q "MD detecting" "$work/harness.log" && fail "motion reported before the box moved"
scene true
start=$(date +%s%N)
for _ in $(seq 40); do
  grep -q "MD detecting" "$work/harness.log" && break
  sleep 0.05
done
grep -q "MD detecting" "$work/harness.log" || fail "no \"MD detecting\" within 2 s of the box moving"
echo "ok: \"MD detecting\" after $(( ($(date +%s%N) - start) / 1000000 )) ms"
scene false

answers() { grep -c '^answer: ' "$work/answers" || true; }
change() {
  local n
  n=$(answers)
  echo "$1" >&3
  for _ in $(seq 100); do
    [ "$(answers)" -gt "$n" ] && break
    sleep 0.05
  done
  [ "$(grep '^answer: ' "$work/answers" | tail -1)" = "answer: ok" ] || fail "change $1"
}
counts() { echo "$(ls /proc/"$harness"/task | wc -l) $(ls /proc/"$harness"/fd | wc -l)"; }
sleep 1
base=$(counts)
for i in $(seq 50); do
  change "{\"videod\": {\"common\": {\"md\": {\"sensitivity\": $(( i % 2 ? 60 : 100 )), \"anti_dither\": $(( i % 3 ))}}}}"
done
now=
for _ in $(seq 50); do
  now=$(counts)
  [ "$now" = "$base" ] && break
  sleep 0.1
done
[ "$now" = "$base" ] || fail "threads and descriptors (tasks fds) were '$base', after 50 changes '$now'"
[ "$(grep -c 'MD updated' "$work/harness.log")" -ge 50 ] || fail "not every change reached the detector"
echo "ok: 50 live changes, threads and descriptors at baseline ($base)"

exec 3>&-
wait "$harness" || fail "the harness failed"
harness=
[ "$(state '.vdf.channels | length')" = 0 ] || fail "a VDF channel is left: $(state .vdf)"
[ "$(state '[.bindings[] | select(.dst | startswith("VDF"))] | length')" = 0 ] || fail "a VDF binding is left"
echo "ok: no VDF object once the services stopped"
