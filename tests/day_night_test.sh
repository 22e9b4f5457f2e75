#!/usr/bin/env bash
# Day and night on a sandbox board: the RTSP and media services with the
# simulated chip. After start the chip's state shows the day tuning file with
# its key and the cold start's records; a dark light sensor turns the picture
# grey (ffmpeg's signalstats over RTSP), pulses the IR-cut motor's night line
# for about 200 ms and lights the IR LED, a bright one undoes it; with the
# statistics as the reading and no sensor file, a dark scene turns night
# after the hold-off; a white-balance change touches only its record and
# restarts nothing; the mains frequency restarts the pipeline at its rate.
set -euo pipefail

if [ -z "${HOVAR_IN_NETNS:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for a network namespace"; exit 77; }
  exec unshare --net env HOVAR_IN_NETNS=1 bash ${BASH_XTRACEFD:+-x} "$0" "$@"
fi
ip link set lo up

bin=${HOVAR_BINARY_DIR:?}
. "${HOVAR_SOURCE_DIR:?}/tests/support/own_child.sh"
# shellcheck source=support/poll.sh
. "${HOVAR_SOURCE_DIR:?}/tests/support/poll.sh"
py=/usr/bin/python3
for tool in ffmpeg jq; do command -v $tool >/dev/null || { echo "$tool missing"; exit 77; }; done
work=$(mktemp -d /tmp/hovar-daynight-XXXXXX)
harness=
poller=
cleanup() {
  local p
  signal_child KILL $poller $harness
  for p in $poller $harness; do wait "$p" 2>/dev/null || true; done
  exec 3>&- || true
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [ ! -f "$work/harness.log" ] || tail -30 "$work/harness.log" >&2
  exit 1
}
wait_for() {  # wait_for SECONDS COMMAND...
  local tries=$(( $1 * 20 )); shift
  for _ in $(seq "$tries"); do "$@" && return 0; nap 0.05; done
  return 1
}

board=$work/board
"$bin/sim/board/hovar-board" "$board" >/dev/null
state=$board/run/mi-sim/state.json
trace=$board/run/mi-sim/trace.log
gpio=$board/sys/class/gpio
led=$board/sys/class/pwm/pwmchip0/pwm0/enable
# shellcheck source=support/test_port.sh
. "$HOVAR_SOURCE_DIR/tests/support/test_port.sh"
reserve_port port
jq --argjson port "$port" '{
  streamd: (.streamd + {port_rtsp: $port}),
  videod: (.videod
    | .common += {colorMode: "autoSensor", ir_led: 0, dayNightDelaySec: 0, flick_control: 50}
    | .common.osd.enabled = false
    | .streams.main_stream += {width: 640, height: 360, fps: 15, iFrame: 15, codec: "h264"}
    | .streams.sub_stream += {enabled: false}
    | .streams.mob_stream += {enabled: false})
}' "$board/zorva/config.json" >"$board/user_data/config.json"
url=rtsp://admin:$(cat "$board/run/admin-password")@127.0.0.1:$port

mkfifo "$work/in"
(cd "$board" && exec env HOVAR_ROOT="$board" "$bin/tests/media-harness" <"$work/in" >"$work/answers" \
  2>"$work/harness.log") &
harness=$!
exec 3>"$work/in"

answers() { grep '^answer: ' "$work/answers" || true; }
change() {
  local n
  n=$(answers | wc -l)
  echo "$1" >&3
  for _ in $(seq 200); do
    [ "$(answers | wc -l)" -gt "$n" ] && break
    sleep 0.05
  done
  [ "$(answers | tail -1)" = "answer: ok" ] || fail "change $1: $(answers | tail -1)"
}
isp() { jq -c "$1" "$state" 2>/dev/null; }
is() { [ "$(isp "$1")" = "$2" ]; }
led_is() { [ "$(cat "$led")" = "$1" ]; }
satavg() {  # one decoded frame of the main stream
  timeout 20 ffmpeg -nostdin -hide_banner -rtsp_transport tcp -i "$url/main" -frames:v 1 \
    -vf signalstats,metadata=print -f null - 2>&1 | sed -n 's/.*lavfi.signalstats.SATAVG=//p' | head -1
}

# The cold start's last step writes the AGC table for 50 %; then the rest is in place: the day
# tuning file with its key, contrast 50, the shutter limits, the sensor at 25 fps for 50 Hz.
wait_for 30 is '.isp.records.expo_table[5]' '[18,40000,131072,131072]' ||
  fail "AGC $(isp .isp.records.expo_table)"
is '.isp.loaded_file' '"/config/iqfile/imx307_day.bin"' || fail "no tuning file loaded"
is '.sensor.fps' '25' || fail "sensor not at 25 fps: $(isp .sensor.fps)"
is '.isp.user_key' '1234' || fail "user key $(isp .isp.user_key)"
is '.isp.records.contrast.auto | unique' '[50]' || fail "contrast $(isp .isp.records.contrast)"
is '.isp.records.expo_limit' '{"min_shutter_us":100,"max_shutter_us":40000}' ||
  fail "shutter $(isp .isp.records.expo_limit)"
wait_for 10 led_is 0 || fail "LED not off in a bright start"
is '.isp.color_to_gray' 'false' || fail "grey in a bright start"

# Night from the light sensor. The motor lines are polled every 10 ms, once the bright start's
# own pulse (on gpio78) is over: on a loaded machine it can come late.
motor_idle() { [ "$(cat "$gpio/gpio78/value")$(cat "$gpio/gpio79/value")" = 00 ]; }
wait_for 10 motor_idle || fail "the motor lines stay driven after the start"
"$py" - "$gpio" >"$work/motor" <<'EOF' &
import sys, time
base = sys.argv[1]
end = time.monotonic() + 4
while time.monotonic() < end:
    values = [open(f"{base}/gpio{n}/value").read(1) for n in (78, 79)]
    print(f"{time.monotonic():.3f} {values[0]} {values[1]}", flush=True)
    time.sleep(0.01)
EOF
poller=$!
# The sensor goes dark only once the poller has read the lines: on a loaded
# machine its start can take longer than the pulse.
wait_for 30 test -s "$work/motor" || fail "the motor poller did not start"
echo 0 >"$gpio/gpio61/value"
wait_for 3 is '.isp.color_to_gray' 'true' || fail "not grey within 3 s"
wait_for 3 led_is 1 || fail "LED not on"
wait "$poller"; poller=
"$py" - "$work/motor" <<'EOF' || fail "motor pulse: $(cat "$work/motor" | tr '\n' ' ' | cut -c1-400)"
import sys
rows = [line.split() for line in open(sys.argv[1])]
assert all(r[1] == "0" for r in rows), "gpio78 moved"
assert rows[0][2] == "0", "gpio79 was 1 before the sensor went dark"
on = [float(r[0]) for r in rows if r[2] == "1"]
assert on, "gpio79 never 1"
off = [float(r[0]) for r in rows if r[2] == "0" and float(r[0]) > on[0]]
assert off, "gpio79 stayed 1"
pulse = off[0] - on[0]
assert 0.15 <= pulse <= 0.4, f"pulse {pulse:.3f} s"
print(f"gpio79 pulse {pulse * 1000:.0f} ms")
EOF
gray=$(satavg)
"$py" -c "import sys; sys.exit(0 if float('$gray') < 1 else 1)" || fail "SATAVG at night: $gray"

echo 1 >"$gpio/gpio61/value"
wait_for 3 is '.isp.color_to_gray' 'false' || fail "colour did not come back"
wait_for 3 led_is 0 || fail "LED not off again"
colour=$(satavg)
"$py" -c "import sys; sys.exit(0 if float('$colour') > 5 else 1)" || fail "SATAVG by day: $colour"
echo "SATAVG night $gray, day $colour"

# A white-balance change: only its record, no restart.
before=$(isp '.isp.records | del(.awb)')
exits=$(grep -c 'MI_SYS_Exit' "$trace" || true)
change '{"videod":{"common":{"white_balance":"manual","wb_red":300}}}'
wait_for 3 is '.isp.records.awb' '{"op":"manual","gains":[4080,2048,2048,2048]}' ||
  fail "white balance $(isp .isp.records.awb)"
[ "$(isp '.isp.records | del(.awb)')" = "$before" ] || fail "other records changed"
[ "$(grep -c 'MI_SYS_Exit' "$trace" || true)" = "$exits" ] || fail "the pipeline restarted"

# The statistics as the reading, no sensor file: night after the hold-off.
rm "$gpio/gpio61/value"
change '{"videod":{"common":{"colorMode":"autoMatrix","dayNightDelaySec":2}}}'
wait_for 3 grep -q 'failed to read /sys/class/gpio/gpio61/value: ' "$work/harness.log" ||
  fail "the missing sensor file was not logged"
sleep 0.5
is '.isp.color_to_gray' 'false' || fail "grey in a bright scene"
echo '{"light": 0}' >"$board/run/mi-sim/scene.json"
start=$(date +%s.%N)
wait_for 15 is '.isp.color_to_gray' 'true' || fail "no night in a dark scene"
took=$("$py" -c "import time; print(f'{time.time() - $start:.1f}')")
# Never before the hold-off, whatever the load; the upper end only catches a hold-off far longer
# than 2 s (a loaded machine, three sanitized tests a core, took 4.6 s).
"$py" -c "import sys; sys.exit(0 if 1.8 <= $took <= 8 else 1)" || fail "night after $took s"
echo "night after $took s (hold-off 2 s)"

# 60 Hz mains: the pipeline restarts with the sensor at 30 fps.
change '{"videod":{"common":{"flick_control":60}}}'
wait_for 10 is '.sensor.fps' '30' || fail "sensor at $(isp .sensor.fps) fps"
[ "$(grep -c 'MI_SYS_Exit' "$trace" || true)" -gt "$exits" ] || fail "no restart for the mains frequency"

exec 3>&-
timeout 20 tail --pid="$harness" -f /dev/null || fail "the harness did not stop"
wait "$harness" || fail "harness exit code $?"
harness=
echo "day/night test passed"
