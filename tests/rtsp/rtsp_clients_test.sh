#!/usr/bin/env bash
# Real RTSP clients against the test bed on loopback, which feeds encoded
# fixtures through the real RTP packers: ffmpeg and GStreamer decode H.264,
# H.265 and Motion JPEG over UDP and interleaved TCP, several at once; ten
# clients joining a running stream decode within 15 s; once every client has
# left, no encoder is counted as running; a client stopped with SIGSTOP does
# not slow the others and is dropped once killed.
source "$(dirname "$0")/rtsp_lib.sh"

reserve_port port
url=rtsp://127.0.0.1:$port
make_fixtures
write_config "$port"
start_testbed 127.0.0.1 "$port"

# Runs a client in the background; its output goes to $work/<name>.log.
client() {
  local name=$1
  shift
  "$@" >"$work/$name.log" 2>&1 &
  pids+=($!)
  eval "pid_$name=$!"
}

# Waits for a GStreamer client and fails unless its pipeline reached the end of
# its buffers. (Its exit status is not used: when rtspsrc is shut down right
# after the last buffer, it may report its own PAUSE as interrupted.)
expect_eos() {
  local name=$1 pid
  eval "pid=\$pid_$name"
  wait "$pid" || true
  grep -q 'Got EOS from element "pipeline0"' "$work/$name.log" || fail "$name failed: $(cat "$work/$name.log")"
}

# Waits for a client and fails unless it exited 0 (and, for ffmpeg, printed nothing).
expect_ok() {
  local name=$1 quiet=${2:-} pid
  eval "pid=\$pid_$name"
  wait "$pid" || fail "$name failed: $(cat "$work/$name.log")"
  if [ -n "$quiet" ] && [ -n "$(ffmpeg_said "$work/$name.log")" ]; then
    fail "$name printed: $(cat "$work/$name.log")"
  fi
}

ffmpeg_client() { timeout 20 ffmpeg -nostdin -v error -rtsp_transport "$1" -i "$url/$2" -t 3 -f null -; }
gst_client() {
  local protocols=$1 stream=$2 depay=$3 num=$4
  timeout 20 gst-launch-1.0 rtspsrc location="$url/$stream" protocols="$protocols" latency=200 ! $depay ! \
    fakesink num-buffers="$num"
}
h264="rtph264depay ! h264parse ! avdec_h264"
h265="rtph265depay ! h265parse ! avdec_h265"
jpeg="rtpjpegdepay ! jpegdec"

# Starts ffmpeg clients, one per stream, and waits until each has started
# its stream: ffmpeg must be first (a client that joins a running stream sees
# pictures that refer to parameter sets it missed until the next key frame,
# which ffmpeg reports); GStreamer's clients join after it.
ffmpeg_first() {
  local spec name proto stream
  declare -A before
  for stream in main sub mob; do before[$stream]=$(calls_of $stream); done
  for spec in "$@"; do
    read -r name proto stream <<<"$spec"
    client "$name" ffmpeg_client "$proto" "$stream"
  done
  for spec in "$@"; do
    read -r name proto stream <<<"$spec"
    wait_calls "$stream" $((before[$stream] + 1))
  done
}

ffmpeg_first "ff_main_udp udp main" "ff_sub_udp udp sub" "ff_mob_tcp tcp mob"
client gst_main_tcp gst_client tcp main "$h264" 50
client gst_main_udp gst_client udp main "$h264" 50
client gst_sub_tcp gst_client tcp sub "$h265" 50
client gst_mob_udp gst_client udp mob "$jpeg" 50
for c in ff_main_udp ff_sub_udp ff_mob_tcp; do expect_ok $c quiet; done
for c in gst_main_tcp gst_main_udp gst_sub_tcp gst_mob_udp; do expect_eos $c; done
wait_encoders_idle

ffmpeg_first "ff_main_tcp tcp main" "ff_sub_tcp tcp sub" "ff_mob_udp udp mob"
client gst_sub_udp gst_client udp sub "$h265" 50
client gst_mob_tcp gst_client tcp mob "$jpeg" 50
for c in ff_main_tcp ff_sub_tcp ff_mob_udp; do expect_ok $c quiet; done
for c in gst_sub_udp gst_mob_tcp; do expect_eos $c; done
wait_encoders_idle

# Ten clients join a stream that is already running; each must decode 75
# frames within 15 s, which takes the true RTP-Info of the running packer.
packers_before=$(state_of main | sed 's/.*packers=//')
client runner timeout 40 ffmpeg -nostdin -v error -rtsp_transport udp -i "$url/main" -t 9 -f null -
sleep 1
for i in $(seq 10); do
  if [ $((i % 2)) = 0 ]; then proto=tcp; else proto=udp; fi
  client "join$i" timeout 15 gst-launch-1.0 rtspsrc location="$url/main" protocols=$proto latency=200 ! \
    rtph264depay ! h264parse ! avdec_h264 ! fakesink num-buffers=75
  sleep 0.3
done
for i in $(seq 10); do expect_eos "join$i"; done
[ "$(state_of main | sed 's/.*packers=//')" = $((packers_before + 1)) ] ||
  fail "joining clients made new packers: $(state_of main), $packers_before before"
signal_child TERM "$pid_runner"
wait "$pid_runner" 2>/dev/null || true
wait_encoders_idle

# TCP clients stopped with SIGSTOP, ffmpeg and one with a tiny receive
# buffer that fills at once: another client keeps its frame rate, the
# daemon's memory stays bounded, and once they are killed their sessions go.
rss() { awk '/^VmRSS/ {print $2}' "/proc/$testbed_pid/status"; }
fds() { ls "/proc/$testbed_pid/fd" | wc -l; }
fds_before=$(fds)
client stopped ffmpeg -nostdin -v error -rtsp_transport tcp -i "$url/main" -f null -
client stuck "$py" "$(dirname "$0")/rtsp_stuck_player.py" "$port"
for i in $(seq 100); do grep -q playing "$work/stuck.log" && break; sleep 0.05; done
grep -q playing "$work/stuck.log" || fail "the stuck player did not play: $(cat "$work/stuck.log")"
sleep 1
signal_child STOP "$pid_stopped" "$pid_stuck"
rss_before=$(rss)
start=$(date +%s%N)
client counter gst_client udp main "$h264" 150
expect_eos counter
took_ms=$((($(date +%s%N) - start) / 1000000))
# 150 frames at 25 a second take 6 s, and a join waits up to a second for a
# key frame; a feeding thread held up by a stopped client would deliver none.
[ "$took_ms" -lt 12000 ] || fail "150 frames took ${took_ms} ms beside stopped clients"
rss_after=$(rss)
[ $((rss_after - rss_before)) -lt 4096 ] || fail "memory grew from ${rss_before} to ${rss_after} KiB"
# It has read nothing since its PLAY: its socket and queue filled within a
# second or two, and 10 s later it is dropped.
for i in $(seq 80); do grep -q "takes no data" "$work/testbed.log" && break; sleep 0.1; done
grep -q "takes no data" "$work/testbed.log" || fail "the stuck player was not dropped"
signal_child KILL "$pid_stopped" "$pid_stuck"
wait "$pid_stopped" "$pid_stuck" 2>/dev/null || true
wait_encoders_idle
for i in $(seq 50); do [ "$(fds)" -le "$fds_before" ] && break; sleep 0.1; done
[ "$(fds)" -le "$fds_before" ] || fail "descriptors $(fds), $fds_before before the stopped clients"
echo "rtsp clients test passed"
