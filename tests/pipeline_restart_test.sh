#!/usr/bin/env bash
# RTSP clients of a stream whose pipeline restarts: the RTSP and media
# services on a sandbox board with the simulated chip, played by ffmpeg over
# UDP and interleaved TCP. A configuration change that restarts the pipeline
# leaves every client either ending cleanly or receiving on, never hanging;
# the first client of a stream afterwards decodes; a failing
# MI_VENC_GetStream (injected through the chip's faults file) is logged and
# the stream goes on; at the end of input the services stop and the harness
# exits.
set -Eeuo pipefail
# A command that ends the script through set -e says nothing itself: name it, in the helper
# functions too (-E).
trap 'err=$?; echo "FAIL: line $LINENO: \"$BASH_COMMAND\" ended with $err" >&2' ERR

# A network namespace of its own: nothing else on the machine holds the RTP
# ports the service takes, and the clients talk to it over its loopback.
if [ -z "${HOVAR_IN_NETNS:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for a network namespace"; exit 77; }
  exec unshare --net env HOVAR_IN_NETNS=1 bash ${BASH_XTRACEFD:+-x} "$0" "$@"
fi
ip link set lo up

bin=${HOVAR_BINARY_DIR:?}
py=/usr/bin/python3
# shellcheck source=support/media_harness.sh
. "$HOVAR_SOURCE_DIR/tests/support/media_harness.sh"
command -v ffmpeg >/dev/null || { echo "ffmpeg missing"; exit 77; }
work=$(mktemp -d /tmp/hovar-restart-XXXXXX)
pids=()
harness=
cleanup() {
  local p
  signal_child KILL "${pids[@]}" $harness
  for p in "${pids[@]}" $harness; do wait "$p" 2>/dev/null || true; done
  exec 3>&- || true
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [ ! -f "$work/harness.log" ] || tail -40 "$work/harness.log" >&2
  exit 1
}

board=$work/board
"$bin/sim/board/hovar-board" "$board" >/dev/null
# shellcheck source=support/test_port.sh
. "$HOVAR_SOURCE_DIR/tests/support/test_port.sh"
reserve_port port
# Light streams: main 640 x 360, sub and mob 320 x 240, all H.264 at 15 fps.
jq --argjson port "$port" '{
  streamd: (.streamd + {port_rtsp: $port}),
  videod: (.videod
    | .common.flick_control = 30 | .common.osd.enabled = false
    | .streams.main_stream += {width: 640, height: 360, fps: 15, iFrame: 15, codec: "h264"}
    | .streams.sub_stream += {width: 320, height: 240, fps: 15, iFrame: 15, codec: "h264"}
    | .streams.mob_stream += {enabled: true, width: 320, height: 240, fps: 15, iFrame: 15, codec: "h264"})
}' "$board/zorva/config.json" >"$board/user_data/config.json"
url=rtsp://admin:$(cat "$board/run/admin-password")@127.0.0.1:$port

start_harness "$board" "$port"

# A client plays a stream for up to $3 seconds of media and writes one line
# per frame it receives ($5 "decode": per frame it decodes) as it goes;
# timeout(1) ends it only when it hangs. A starved simulated chip makes media
# slower than real time (on two loaded cores the whole test overran 120 s).
client() {
  local name=$1 proto=$2 seconds=$3 stream=$4 codec=(-c copy)
  [ "${5:-}" != decode ] || codec=()
  timeout 100 ffmpeg -nostdin -v error -rtsp_transport "$proto" -i "$url/$stream" -t "$seconds" \
    "${codec[@]}" -flush_packets 1 -f framecrc "$work/$name.crc" >"$work/$name.log" 2>&1 &
  pids+=($!)
  eval "pid_$name=$!"
}
frames() {
  local n
  n=$(grep -c '^0,' "$work/$1.crc" 2>/dev/null) || true
  echo "${n:-0}"
}
has_frames() { [ "$(frames "$1")" -ge "$2" ]; }
wait_frames() {  # NAME N
  poll_until 30 has_frames "$1" "$2" ||
    fail "$1 got $(frames "$1") frames, wanted $2: $(cat "$work/$1.log")"
}
# Waits for a client; fails when timeout(1) had to end it or ffmpeg failed.
expect_end() {
  local name=$1 pid rc=0
  eval "pid=\$pid_$name"
  wait "$pid" || rc=$?
  [ "$rc" != 124 ] || fail "$name hung: $(frames "$name") frames"
  [ "$rc" = 0 ] || fail "$name exited with $rc: $(cat "$work/$name.log")"
}

client udp_main udp 20 main
client tcp_main tcp 20 main
client udp_sub udp 20 sub
for c in udp_main tcp_main udp_sub; do wait_frames "$c" 15; done

# The bit rate needs a restart of the whole pipeline.
inits=$(grep -c 'starting streamd' "$work/harness.log")
change '{"videod":{"streams":{"main_stream":{"bitrate":900}}}}'
restarted() { [ "$(grep -c 'start processing video frames' "$work/harness.log")" -gt "$inits" ]; }
poll_until 30 restarted || fail "the pipeline did not come back"
declare -A at_restart
for c in udp_main tcp_main udp_sub; do at_restart[$c]=$(frames $c); done

# The first client of a stream of the restarted pipeline decodes it without a
# word (one joining a running stream may see pictures before its first key
# frame, which ffmpeg reports).
client late tcp 3 mob decode
expect_end late
[ -s "$work/late.log" ] && fail "late client printed: $(cat "$work/late.log")"
[ "$(frames late)" -ge 30 ] || fail "late client decoded $(frames late) frames"

# Five failing takes of the sub stream's encoder; the stream goes on after them. A client of its
# own watches: the clients above play 20 s of media, which on a loaded machine can be over
# before this, and with no client the stream's encoder stops and no take fails.
client after_fault udp 20 sub
wait_frames after_fault 15
echo '[{"call":"MI_VENC_GetStream","chn":1,"times":5}]' >"$board/run/mi-sim/faults.json"
failures() { grep -c 'MI_VENC_GetStream(vencChan=1) failed' "$work/harness.log" || true; }
five_failures() { [ "$(failures)" -ge 5 ]; }
poll_until 30 five_failures && [ "$(failures)" = 5 ] ||
  fail "the injected GetStream failures were not logged five times"
wait_frames after_fault $(($(frames after_fault) + 15))
signal_child TERM "$pid_after_fault"

for c in udp_main tcp_main udp_sub; do
  expect_end $c
  echo "$c: ${at_restart[$c]} frames before the restart, $(frames $c) in all"
done

# End of input: the services stop in order and the harness exits.
stop_harness 20
grep -q 'streamd exited' "$work/harness.log" || fail "the media service did not stop"
echo "pipeline restart test passed"
