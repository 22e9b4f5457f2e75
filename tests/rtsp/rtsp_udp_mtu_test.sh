#!/usr/bin/env bash
# A UDP client joins a stream that an interleaved TCP client started: every
# RTP datagram it receives fits an Ethernet link (at most 1472 bytes), while
# the TCP client keeps its large packets; ffmpeg decodes over both transports
# without a word.
source "$(dirname "$0")/rtsp_lib.sh"

reserve_port port
url=rtsp://127.0.0.1:$port
make_fixtures
write_config "$port"
start_testbed 127.0.0.1 "$port"

ffmpeg_quiet() {
  local name=$1 pid=$2
  wait "$pid" || fail "$name failed: $(cat "$work/$name.log")"
  [ -z "$(ffmpeg_said "$work/$name.log")" ] || fail "$name printed: $(cat "$work/$name.log")"
}

# Motion JPEG pictures are cut into many packets and decode on their own, so
# a client joining mid-stream decodes at once; H.264 is checked for sizes.
for stream in mob main; do
  before=$(calls_of $stream)
  timeout 30 ffmpeg -nostdin -v error -rtsp_transport tcp -i "$url/$stream" -t 6 -f null - \
    >"$work/tcp_$stream.log" 2>&1 &
  tcp_pid=$!
  pids+=("$tcp_pid")
  wait_calls $stream $((before + 1))
  sleep 1
  if [ $stream = mob ]; then
    timeout 20 ffmpeg -nostdin -v error -rtsp_transport udp -i "$url/$stream" -t 2 -f null - \
      >"$work/udp_$stream.log" 2>&1 &
    udp_pid=$!
    pids+=("$udp_pid")
  fi
  "$py" "$(dirname "$0")/rtsp_udp_sizes.py" "$port" $stream 2 >"$work/sizes_$stream.log" 2>&1 ||
    fail "UDP datagrams of $stream: $(cat "$work/sizes_$stream.log")"
  cat "$work/sizes_$stream.log"
  [ $stream = mob ] && ffmpeg_quiet udp_$stream "$udp_pid"
  ffmpeg_quiet tcp_$stream "$tcp_pid"
  wait_encoders_idle
done
echo "rtsp UDP MTU test passed"
