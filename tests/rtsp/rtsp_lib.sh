# Shared by the RTSP end-to-end scripts: encoded fixtures, a configuration,
# and the RTSP test bed started on a reserved port. Everything started here is
# stopped by its PID when the script ends; the work folder is removed
# (unless KEEP_WORK is set).
set -euo pipefail

src=${HOVAR_SOURCE_DIR:?}
bin=${HOVAR_BINARY_DIR:?}
# shellcheck source=../support/own_child.sh
. "$src/tests/support/own_child.sh"
testbed=$bin/src/services/rtsp/e2e/rtsp_testbed
py=/usr/bin/python3
[ -x "$testbed" ] || { echo "FAIL: no test bed at $testbed" >&2; exit 1; }

work=$(mktemp -d /tmp/hovar-rtsp-XXXXXX)
pids=()
cleanup_steps=()
cleanup() {
  local p s
  # TERM first: a client run under timeout(1) hands it on to the client.
  for p in "${pids[@]}"; do
    own_child "$p" || continue
    kill -CONT "$p" 2>/dev/null || true
    kill -TERM "$p" 2>/dev/null || true
  done
  sleep 0.2
  for p in "${pids[@]}"; do own_child "$p" && kill -KILL "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for s in "${cleanup_steps[@]}"; do eval "$s" || true; done
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  if [ -f "$work/testbed.log" ]; then
    echo "--- test bed log (last lines)" >&2
    tail -40 "$work/testbed.log" >&2
  fi
  exit 1
}

# An ffmpeg log without its search for free UDP ports: on loopback the clients
# and the server share this host's ports, so a first choice may be taken.
ffmpeg_said() { grep -vE '^\[udp @ 0x[0-9a-f]+\] bind failed: Address already in use$' "$1" || true; }

# shellcheck source=../support/test_port.sh
source "$src/tests/support/test_port.sh"

# 4 s of 320x240 video at 25 frames a second, one slice per picture, a key
# frame every second with its parameter sets; and 4 s of 8 kHz A-law. Noise
# brings main to some 3 Mbit/s, near a camera's main stream, so that a client
# that stops reading fills its socket within a second.
make_fixtures() {
  local fx=$work/fx lavfi=testsrc2=size=320x240:rate=25
  mkdir -p "$fx"
  ffmpeg -nostdin -v error -f lavfi -i "$lavfi,noise=alls=12:allf=t" -t 4 -c:v libx264 -preset veryfast -threads 1 \
    -bf 0 -g 25 -qp 27 -x264-params repeat-headers=1 -f h264 "$fx/main.h264" &
  local a=$!
  ffmpeg -nostdin -v error -f lavfi -i "$lavfi" -t 4 -c:v libx265 -preset veryfast \
    -x265-params keyint=25:min-keyint=25:bframes=0:repeat-headers=1:log-level=error -f hevc "$fx/sub.h265" &
  local b=$!
  ffmpeg -nostdin -v error -f lavfi -i "$lavfi" -t 4 -c:v mjpeg -pix_fmt yuvj420p -huffman default -q:v 5 \
    -f mjpeg "$fx/mob.mjpeg" &
  local c=$!
  ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:sample_rate=8000 -t 4 -c:a pcm_alaw -f alaw \
    "$fx/audio.alaw" &
  local d=$!
  wait $a && wait $b && wait $c && wait $d || fail "fixtures could not be encoded"
}

# main H.264 with audio, sub H.265, mob Motion JPEG; G.711 A-law audio.
write_config() {
  local port=$1
  cat >"$work/config.json" <<EOF
{
  "streamd": {"enable_rtsp": true, "port_rtsp": $port},
  "audiod": {"enabled": true, "codec": "g711a", "clock_rate": 8000, "channels": 1, "bitrate": 64},
  "videod": {
    "common": {"mirror": "disabled"},
    "streams": {
      "main_stream": {"enabled": true, "audio": true, "codec": "h264", "bitrate": 1024, "width": 320, "height": 240, "fps": 25},
      "sub_stream": {"enabled": true, "audio": false, "codec": "h265", "bitrate": 512, "width": 320, "height": 240, "fps": 25},
      "mob_stream": {"enabled": true, "audio": false, "codec": "mjpeg", "bitrate": 512, "width": 320, "height": 240, "fps": 25}
    }
  },
  "users": [],
  "roles": {"admin": {"permissions": ["*"]}}
}
EOF
}

# Starts the test bed (with an optional command prefix such as
# "ip netns exec NS") and waits until addr:port accepts connections.
start_testbed() {
  local addr=$1 port=$2
  shift 2
  "$@" "$testbed" "$work/config.json" "$work/fx" "$work/state" >"$work/testbed.log" 2>&1 &
  testbed_pid=$!
  pids+=("$testbed_pid")
  local i
  for i in $(seq 200); do
    if "$@" "$py" -c "import socket,sys; socket.create_connection(('$addr', $port), 0.2)" 2>/dev/null; then
      return 0
    fi
    kill -0 "$testbed_pid" 2>/dev/null || fail "the test bed ended early"
    sleep 0.05
  done
  fail "the test bed does not listen on $addr:$port"
}

# The stand-in mixer's line for a stream: "<name> calls=.. running=.. packers=..".
state_of() { grep "^$1 " "$work/state" || true; }

calls_of() { state_of "$1" | sed 's/.* calls=\([0-9]*\) .*/\1/'; }

# Waits until the stream has had at least n calls of the stand-in mixer.
wait_calls() {
  local i
  for i in $(seq 200); do
    [ "$(calls_of "$1")" -ge "$2" ] && return 0
    sleep 0.05
  done
  fail "the $1 stream was never started: $(state_of "$1")"
}

# Waits until every stream's encoder count is back at 0.
wait_encoders_idle() {
  local i
  for i in $(seq 100); do
    if ! grep -qv ' running=0 ' "$work/state" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  fail "encoders still counted as running after every client left: $(cat "$work/state")"
}

# two_hosts PREFIX: the server's namespace $srv and the client's $cli, joined by
# a veth pair on $net.0/24 ($net = PREFIX and a third byte of this run's own);
# the server is $net.1, the client $net.2. Both are removed when the script ends.
two_hosts() {
  local tag=$$
  srv=rtsp-srv-$tag
  cli=rtsp-cli-$tag
  net=$1.$((tag % 200 + 20))
  cleanup_steps+=("ip netns delete $srv 2>/dev/null" "ip netns delete $cli 2>/dev/null")
  ip netns add "$srv"
  ip netns add "$cli"
  ip link add "rs$tag" netns "$srv" type veth peer name "rc$tag" netns "$cli"
  ip -n "$srv" addr add "$net.1/24" dev "rs$tag"
  ip -n "$cli" addr add "$net.2/24" dev "rc$tag"
  local ns
  for ns in "$srv" "$cli"; do ip -n "$ns" link set lo up; done
  ip -n "$srv" link set "rs$tag" up
  ip -n "$cli" link set "rc$tag" up
}
