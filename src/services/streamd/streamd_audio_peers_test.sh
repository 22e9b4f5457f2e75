#!/usr/bin/env bash
# Audio end to end: the RTSP and media services on a sandbox board with the
# simulated chip (its tone at 1 kHz), audio on for "main". For each codec,
# ffmpeg records five seconds of the audio track over interleaved TCP without
# a word and sox finds the tone within 3 %; ffprobe sees packets 48 ms apart
# (64 ms for AAC at 16 kHz). GStreamer decodes A-law, AAC and G.726 at 8 kHz.
# A live "in_volume" change from 5 to 15 sets the chip's volume to 21 without
# a pipeline restart, and the decoded tone gets louder.
set -euo pipefail

if [ -z "${HOVAR_IN_NETNS:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for a network namespace"; exit 77; }
  exec unshare --net env HOVAR_IN_NETNS=1 bash ${BASH_XTRACEFD:+-x} "$0" "$@"
fi
ip link set lo up

bin=${HOVAR_BINARY_DIR:?}
py=/usr/bin/python3
# shellcheck source=../../../tests/support/media_harness.sh
. "$HOVAR_SOURCE_DIR/tests/support/media_harness.sh"
for peer in ffmpeg ffprobe sox gst-launch-1.0 jq; do
  command -v "$peer" >/dev/null || { echo "$peer missing: run scripts/install-deps"; exit 77; }
done
work=$(mktemp -d /tmp/hovar-audio-XXXXXX)
harness=
cleanup() {
  local rc=$?
  # An end by a signal prints nothing of its own: say how the script ended.
  [ "$rc" = 0 ] || echo "the script ended with status $rc after: $(tail -c 300 "$work/harness.log" 2>/dev/null | tail -n 2)" >&2
  [ -z "$harness" ] || signal_child KILL "$harness"
  [ -z "$harness" ] || wait "$harness" 2>/dev/null || true
  exec 3>&- || true
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
# A command that ends the script through set -e says which one.
set -E
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND exited with $?" >&2' ERR

fail() {
  echo "FAIL: $*" >&2
  [ ! -f "$work/harness.log" ] || tail -30 "$work/harness.log" >&2
  exit 1
}

board=$work/board
"$bin/sim/board/hovar-board" "$board" >/dev/null
mkdir -p "$board/run/mi-sim"
echo '{"tone_hz": 1000}' >"$board/run/mi-sim/scene.json"
# shellcheck source=../../../tests/support/test_port.sh
. "$HOVAR_SOURCE_DIR/tests/support/test_port.sh"
reserve_port port
jq --argjson port "$port" '{
  streamd: (.streamd + {port_rtsp: $port}),
  videod: (.videod | .common.osd.enabled = false
    | .streams.main_stream += {width: 640, height: 360, fps: 15, iFrame: 15, codec: "h264", audio: true}
    | .streams.sub_stream += {enabled: false} | .streams.mob_stream += {enabled: false}),
  audiod: (.audiod + {enabled: true, in_volume: 7})
}' "$board/zorva/config.json" >"$board/user_data/config.json"
url=rtsp://admin:$(cat "$board/run/admin-password")@127.0.0.1:$port/main

start_harness "$board" "$port"

# Waits until the audio thread of a new run has started.
runs() { grep -c 'start processing audio frames' "$work/harness.log" || true; }
wait_run() {  # wait_run COUNT_BEFORE
  more_runs() { [ "$(runs)" -gt "$1" ]; }
  poll_until 60 more_runs "$1" || fail "the audio did not come back"
}
stat_of() { sox "$1" -n stat 2>&1 | awk -F: -v k="$2" '$1 ~ k {gsub(/ /, "", $2); print $2}'; }
near() { "$py" -c "import sys; sys.exit(abs($1 - $2) > $2 * 0.03)"; }

# What the daemon said of its RTSP clients, for a failure's message.
rtsp_lines() { grep -a 'rtsp\|rtp_mixer' "$work/harness.log" | tail -20 || true; }

record() {  # record NAME: five seconds of the audio track, into NAME.wav
  local out rc=0
  # ffmpeg's own account of the session (its replies, timestamps, why it stopped) goes to a
  # report file; only errors reach the terminal, and none may.
  out=$(FFREPORT="file=$work/$1.ffreport:level=32" timeout 40 ffmpeg -nostdin -v error \
    -rtsp_transport tcp -i "$url" -map 0:a -t 5 -y "$work/$1.wav" 2>&1) || rc=$?
  [ "$rc" = 0 ] || fail "$1: ffmpeg exited with $rc: $out"
  [ -z "$out" ] || fail "$1: ffmpeg printed: $out"
  # ffmpeg ends without an error and without a file when it took no audio at all.
  [ -s "$work/$1.wav" ] ||
    fail "$1: ffmpeg wrote no audio; its report ends: $(tail -25 "$work/$1.ffreport")
the daemon's RTSP lines: $(rtsp_lines)"
}

check_tone() {  # check_tone NAME
  local f
  f=$(stat_of "$work/$1.wav" "Rough   frequency")
  near "$f" 1000 || fail "$1: the tone is at $f Hz"
  echo "ok: $1: tone at $f Hz"
}

check_pts() {  # check_pts NAME MILLISECONDS
  timeout 40 ffprobe -v error -rtsp_transport tcp -select_streams a -show_entries packet=pts_time \
    -read_intervals %+4 -of csv=p=0 "$url" >"$work/$1.pts" 2>"$work/$1.ffprobe" ||
    fail "$1: ffprobe: $(cat "$work/$1.ffprobe")"
  "$py" - "$work/$1.pts" "$2" <<'EOF' || fail "$1: packet times: $(head -5 "$work/$1.pts" | tr '\n' ' ')"
import sys
times = [float(line.split(",")[0]) for line in open(sys.argv[1]) if line.strip()]
step = float(sys.argv[2]) / 1000
steps = [b - a for a, b in zip(times, times[1:])]
sys.exit(len(times) < 20 or any(abs(s - step) > 0.0015 for s in steps))
EOF
  echo "ok: $1: packets $2 ms apart"
}

gst() {  # gst NAME DEPAY-AND-DECODE: audio through rtspsrc, the video pad to a fakesink
  local wav="$work/$1.wav" pid
  # shellcheck disable=SC2086 # $2 is a fragment of the pipeline
  timeout -s INT 90 gst-launch-1.0 -e rtspsrc location="$url" protocols=tcp latency=200 name=src \
    src. ! 'application/x-rtp,media=video' ! fakesink \
    src. ! 'application/x-rtp,media=audio' ! $2 ! audioconvert ! wavenc ! \
    filesink buffer-mode=unbuffered location="$wav" >"$work/$1.gst" 2>&1 &
  pid=$!
  # Two seconds of 16-bit samples at 8 kHz, however long a loaded machine takes to bring them
  # (in six seconds of a fixed window the player once had not started).
  filled() { [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -ge 32044 ]; }
  poll_until 60 filled "$wav" || true
  # Signalled only while still ours (own_child.sh); timeout hands it on, -e makes it an end of
  # stream.
  signal_child INT "$pid"
  ended() { ! own_child "$1"; }
  # timeout leads a process group of its own, the player in it
  poll_until 20 ended "$pid" || { ! own_child "$pid" || kill -KILL -- -"$pid" 2>/dev/null || true; }
  wait "$pid" 2>/dev/null || true
  [ -s "$wav" ] || fail "$1: GStreamer wrote nothing: $(tail -5 "$work/$1.gst")
the daemon's RTSP lines: $(rtsp_lines)"
  check_tone "$1"
}

# The checker reads the whole section: every change gives all of it.
audiod() {  # audiod CODEC RATE BITRATE VOLUME
  printf '{"audiod":{"enabled":true,"codec":"%s","clock_rate":%d,"bitrate":%d,"channels":1,"in_volume":%d,"vqe":{"enabled":true}}}' \
    "$1" "$2" "$3" "$4"
}
audio() {  # audio CODEC RATE [BITRATE]: a change that restarts the pipeline
  local before
  before=$(runs)
  change "$(audiod "$1" "$2" "${3:-64}" 7)"
  wait_run "$before"
}

# The factory codec, A-law at 8000 Hz, runs from the start. The clients take the video track
# too: its frames flow before the first of them comes.
wait_run 0
video_runs() { grep -q 'start processing video frames' "$work/harness.log"; }
poll_until 60 video_runs || fail "the video did not start"
record g711a
check_tone g711a
check_pts g711a 48
gst g711a_gst "rtppcmadepay ! alawdec"

audio g711u 8000
record g711u
check_tone g711u
check_pts g711u 48

audio g726 8000
record g726_8k
check_tone g726_8k
check_pts g726_8k 48
gst g726_8k_gst "rtpg726depay force-aal2=false ! avdec_g726"

audio g726 16000
record g726_16k
check_tone g726_16k
check_pts g726_16k 48

audio g726 32000
record g726_32k
check_tone g726_32k
check_pts g726_32k 48

audio aac 16000 32
record aac
check_tone aac
check_pts aac 64
gst aac_gst "rtpmp4gdepay ! aacparse ! avdec_aac"

# A live volume change: no restart, the chip's volume 21, a louder tone.
audio g711a 8000
change "$(audiod g711a 8000 64 5)"
sleep 0.5
record quiet
exits=$(grep -c ' MI_SYS_Exit ' "$board/run/mi-sim/trace.log" || true)
change "$(audiod g711a 8000 64 15)"
chip_volume() { jq .ai.volume "$board/run/mi-sim/state.json" 2>/dev/null || true; }
volume_21() { [ "$(chip_volume)" = 21 ]; }
poll_until 30 volume_21 || fail "the chip's volume is $(chip_volume), not 21"
record loud
[ "$(grep -c ' MI_SYS_Exit ' "$board/run/mi-sim/trace.log" || true)" = "$exits" ] ||
  fail "the volume change restarted the pipeline"
quiet=$(stat_of "$work/quiet.wav" "RMS     amplitude")
loud=$(stat_of "$work/loud.wav" "RMS     amplitude")
"$py" -c "import sys; sys.exit(not $loud > $quiet * 1.5)" || fail "RMS $quiet at 5, $loud at 15"
echo "ok: RMS $quiet at volume 5, $loud at 15"

# End of input: the services stop and the harness exits.
stop_harness 60
echo "all passed"
