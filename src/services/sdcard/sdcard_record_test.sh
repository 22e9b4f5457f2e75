#!/usr/bin/env bash
# Recording onto the memory card, end to end:
#  1. a nearly full 64 MiB card (the stand-in's space is the image's) with the
#     memory-card service alone (sdcard-harness): "full_action" 0 deletes the
#     oldest recording and its row, never a foreign file, until the next file
#     fits; 1 refuses once and creates nothing;
#  2. the whole daemon on a sandbox board with the simulated chip and the real
#     MP4 mixer, continuous recording of the main stream in 1-minute files on a
#     64 MiB card that foreign data keeps nearly full: the clean-up deletes the
#     oldest first; consecutive files, decoded by ffmpeg, continue each other's
#     frame numbers (the simulated sensor's barcode) with no picture missing or
#     doubled; after each of five changes on the web page's control channel, a
#     card swap and a format from the page, the index (sqlite3) names exactly
#     the recordings on the card and none is empty. Meanwhile the FTP upload
#     sends a picture a minute to pyftpdlib, which stops for a minute and starts
#     again: the next upload arrives with no change of settings, and
#     "check_ftp" says OK.
set -euo pipefail

bin=${HOVAR_BINARY_DIR:?}
src=${HOVAR_SOURCE_DIR:?}
[ "$(id -u)" = 0 ] || { echo "skipped: needs root for namespaces"; exit 77; }
for tool in sfdisk mkfs.fat mcopy sqlite3 ffprobe ffmpeg jq; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
/usr/bin/python3 -c 'import pyftpdlib, websockets' 2>/dev/null ||
  { echo "skipped: pyftpdlib or websockets missing"; exit 77; }

. "$src/src/services/sdcard/sdcard_test_lib.sh"
count_is() { [ "$(count "$1")" -ge "$2" ]; }

# A card in the board's slot before the start, as the kernel would have found it.
put_card() {
  local board=$1
  truncate -s 64M "$board/dev/mmcblk0"
  echo 'start=2048, type=b' | sfdisk -q "$board/dev/mmcblk0" >/dev/null
  mkfs.fat -F 32 --offset 2048 "$board/dev/mmcblk0" >/dev/null
  : >"$board/dev/mmcblk0p1"
}

# --- 1. a full card ---------------------------------------------------------------------------
# full_card FULL_ACTION TEXT: runs the harness on a card without room for a file until TEXT is
# logged (at most 60 s: the checks after it say what is missing), then 3 s more, in which what
# must happen once happens no second time.
full_card() {
  local board sd
  board=$(new_board "full-$1")
  put_card "$board"
  jq -n --slurpfile f "$board/zorva/config.json" --argjson a "$1" \
    '{sdcard: ($f[0].sdcard + {store_enable: true, capture_type: 2, full_action: $a})}' \
    >"$board/user_data/config.json"
  # The factory's sub stream with sound in 5-minute files wants about 27 MB
  # free; the card's 62 MiB hold 20 MiB of foreign data and 20 MiB of recordings.
  # The card's files, where the board keeps them until it is mounted.
  sd=$board/dev/mmcblk0.files
  mkdir -p "$sd/rec" "$sd/other"
  truncate -s 20M "$sd/other/x.bin"
  touch -d 2020-01-01 "$sd/other/x.bin"
  truncate -s 10M "$sd/rec/2020_01_01-00_00_00.mp4" "$sd/rec/2020_01_01-00_05_00.mp4"
  touch -d 2020-01-02 "$sd/rec/2020_01_01-00_00_00.mp4"
  touch -d 2020-01-03 "$sd/rec/2020_01_01-00_05_00.mp4"
  mkfifo "$work/harness.in"
  (cd "$board" && exec ip netns exec "$ns" env -i HOVAR_ROOT="$board" \
    "$bin/src/services/sdcard/sdcard-harness" <"$work/harness.in" >"$work/out" 2>&1) &
  pid=$!
  exec 3>"$work/harness.in"
  wait_for 60 count_is "$2" 1 || true
  nap 3
  exec 3>&-
  wait "$pid"
  pid=
  rm "$work/harness.in"
  sd=$board/tmp/sd
  ls "$sd/rec" >"$work/rec.list"
  ls "$sd/other" >"$work/other.list"
  sqlite3 -cmd ".timeout 5000" "$sd/video_archive.db" "select file_name from videofiles" >"$work/rows"
}

full_card 0 "Video write to"
grep -aq 'Storage is almost full (used [0-9]*%), deleting: /tmp/sd/rec/2020_01_01-00_00_00.mp4' "$work/out" ||
  fail "full_action 0: nothing deleted"
[ "$(count 'Storage is almost full')" = 1 ] || fail "more deleted than the next file needs"
[ "$(cat "$work/other.list")" = x.bin ] || fail "a foreign file was touched: $(cat "$work/other.list")"
! grep -q 2020_01_01-00_00 "$work/rec.list" || fail "the oldest recording is still there"
! grep -q 2020_01_01-00_00 "$work/rows" || fail "its row is still there"
grep -q 2020_01_01-00_05 "$work/rows" || fail "the next one's row went too"
[ "$(grep -c '\.mp4$' "$work/rec.list")" = 2 ] || fail "no new recording: $(cat "$work/rec.list")"

refused="can't write video: storage is full. The settings do not allow deleting files"
full_card 1 "$refused"
refusals=$(count "$refused")
[ "$refusals" = 1 ] || fail "full_action 1: $refusals refusals, want one"
[ "$(grep -c '\.mp4$' "$work/rec.list")" = 2 ] || fail "a file was created: $(cat "$work/rec.list")"

# --- 2. the real chain ------------------------------------------------------------------------
board=$(new_board chain)
ftp_root=$work/ftp
ftp_pw=ftp-Pw-56x
mkdir -p "$ftp_root"
ftp_start() { # ftp_start [MODE...]: pyftpdlib on the camera's loopback
  rm -f "$work/ftp.port"
  ip netns exec "$ns" /usr/bin/python3 "$src/tests/ftp/ftp_server.py" "$ftp_root" "$work/ftp.port" \
    "$work/ftp.cmds" cam "$ftp_pw" "$@" >>"$work/ftpd.log" 2>&1 &
  ftp_pid=$!
  peers+=("$ftp_pid")
  wait_for 20 test -s "$work/ftp.port" || fail "the FTP server did not start: $(cat "$work/ftpd.log")"
}
ftp_stop() {
  signal_child TERM "$ftp_pid"
  wait "$ftp_pid" || true
  peers=("${peers[@]/$ftp_pid/}")
}
ip -n "$ns" link set lo up
ftp_start
ftp_port=$(cat "$work/ftp.port")

# The main stream at 640x360 and its own rate: the card fills as fast, and the simulated chip's
# encoder, which spent nine tenths of the test's CPU at 1920x1080, takes far less. The sub stream
# moves down to 320x240, so that the chip's channels of the main stream are told by their size.
jq -n --slurpfile f "$board/zorva/config.json" --argjson port "$ftp_port" --arg pw "$ftp_pw" \
  '{sdcard: ($f[0].sdcard + {store_enable: true, capture_type: 2, capture_stream: 0,
                             file_duration_min: 1}),
    ftp: ($f[0].ftp + {enabled: true, server: "127.0.0.1", port: $port, path: "cam",
                       username: "cam", password: $pw, period: 1, behaviour: 0}),
    videod: ($f[0].videod | .streams.main_stream += {width: 640, height: 360}
                          | .streams.sub_stream += {width: 320, height: 240})}' \
  >"$board/user_data/config.json"
size=$(jq -r '.videod.streams.main_stream | "\(.width)x\(.height)"' "$board/user_data/config.json")
admin=$(cat "$board/run/admin-password")
control() { ip netns exec "$ns" /usr/bin/python3 "$src/tests/ftp/control_channel.py" 127.0.0.1 admin "$admin" "$@"; }
reply() { control "$1" | jq -c '[.state, .data]'; }
card() { "$src/tools/sd-card" "$1" --board "$board" --ns "$ns" "${@:2}"; }

# A minute of the main stream takes about 16 MB and the store keeps 1.25 times
# that free for the next file; 8 MiB of foreign data leave three files' room on
# the card's 62 MiB, so the fourth makes room by deleting the oldest.
img=$work/nearly-full.img
truncate -s 64M "$img"
echo 'start=2048, type=b' | sfdisk -q "$img" >/dev/null
mkfs.fat -F 32 --offset 2048 "$img" >/dev/null
truncate -s 8M "$work/fill.bin"
MTOOLS_SKIP_CHECK=1 mmd -i "$img@@1048576" ::/other
MTOOLS_SKIP_CHECK=1 mcopy -i "$img@@1048576" "$work/fill.bin" ::/other/
rm "$work/fill.bin"

start_daemon "$board"
card insert --image "$img"
wait_for 15 log_has "Video write to" || fail "no recording started"
# The main stream takes the sensor's rate: each picture is the sensor's next frame.
sensor_fps=$(jq '.sensor.fps' "$board/run/mi-sim/state.json")
[ "$sensor_fps" = "$(jq '.videod.streams.main_stream.fps' "$board/zorva/config.json")" ] ||
  fail "the sensor runs at $sensor_fps frames a second, the main stream at another rate"
sensor_step=1

# Each recording is linked into $work/kept as it starts, so that a file the
# clean-up deletes later can still be judged.
mkdir "$work/kept"
recordings() { log_text | sed -n 's/.*Video write to \([^ ]*\).*/\1/p'; }
keep_recordings() {
  local f
  while :; do
    for f in $(recordings); do
      [ -e "$work/kept/${f##*/}" ] || ln "$board$f" "$work/kept/" 2>/dev/null || true
    done
    sleep 0.5
  done
}
keep_recordings &
peers+=($!)

# --- FTP: the server stopped for a minute and started again -----------------------------------
uploads_are() { [ "$(find "$ftp_root" -type f | wc -l)" -ge "$1" ]; }
wait_for 100 uploads_are 1 || fail "no periodic upload"
ftp_stop
wait_for 100 count_is 'Connection refused' 1 || fail "no upload was lost while the server was down"
ftp_start "port=$ftp_port"
wait_for 100 uploads_are 2 || fail "no upload after the server came back"
log_has 'FTP server 127.0.0.1 takes uploads again' || fail "the outage's end was not logged"
[ "$(count 'Connection refused')" = 1 ] || fail "the outage was logged $(count 'Connection refused') times"
got=$(control '{"type": "check_ftp", "data": {}}' | jq -c '.data.status')
[ "$got" = '"OK"' ] || fail "check_ftp answered $got with the server back"
echo "ok: FTP uploads arrive again after the server's restart; check_ftp OK"

# --- the card fills: the oldest recordings go first, with their rows -------------------------
wait_for 400 count_is 'Video save to' 5 || fail "five files not finished in time"
db=$board/tmp/sd/video_archive.db
rows=$(sqlite3 -cmd ".timeout 5000" "$db" "select file_name, time_end - time_start from videofiles where time_end > time_start order by file_name")
[ -n "$rows" ] || fail "no finished file has a row"
while IFS='|' read -r name length; do
  # A file ends at the next one's first key picture, up to a group of pictures late. The card
  # has room for about three minutes, so a file whose expected size (the stream's recent rate,
  # which a loaded machine's encoder moves) would not fit is made a few seconds shorter instead.
  [ "$length" -ge 45 ] && [ "$length" -le 63 ] || fail "$name lasts $length s in the index"
done <<<"$rows"
deleted=$(log_text | sed -n 's/.*Storage is almost full (used [0-9]*%), deleting: //p')
[ -n "$deleted" ] || fail "the card never filled up"
# Names are start times: the oldest first, and nothing left older than what went.
first=$(cd "$board" && find tmp/sd/rec -name '*.mp4' -printf '/%p\n' | sort | head -n 1)
[ "$deleted" = "$(sort <<<"$deleted")" ] && [[ $(tail -n 1 <<<"$deleted") < $first ]] ||
  fail "not the oldest deleted first: $(tr '\n' ' ' <<<"$deleted"), $first still there"
echo "ok: $(wc -l <<<"$deleted") oldest recordings deleted in order"

# --- consecutive files: every picture once -----------------------------------------------------
# The first six files were recorded in one run: five boundaries. Each is
# decoded whole; the sensor's frame number is read from each picture, scaled
# down, by the simulator's own barcode reader. The next file begins with the
# picture after the last one of the file before; the simulated chip itself
# may pass over a picture now and then on a loaded machine, so within a file only
# doubled or backward pictures count, and a picture missing between two files only
# beyond those the chip had counted as passed over ("late" in its state) before the last file.
judge_run() { # in the background: prints what it found, fails with the first fault
  judge_fail() { echo "$*"; exit 1; }
  local run i name f got duration covered passed errors step missing=0 gaps=() late drops
  mapfile -t run < <(recordings | head -n 6)
  [ ${#run[@]} = 6 ] || judge_fail "fewer than six files in the first run: ${run[*]}"
  for i in "${!run[@]}"; do
    name=${run[$i]}
    f=$work/kept/${name##*/}
    got=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 "$f")
    [ "$got" = "h264,${size%x*},${size#*x}" ] || judge_fail "$name: $got, want h264 at $size"
    # Each picture once, as stored: to a raw output ffmpeg would otherwise repeat the picture
    # before a skipped one to keep the rate, and a skip would read as a doubled picture.
    errors=$(ffmpeg -nostdin -v error -i "$f" -fps_mode passthrough -vf scale=320:180 -pix_fmt gray \
      -f rawvideo -y "$work/pictures.gray" 2>&1)
    [ -z "$errors" ] || judge_fail "$name does not decode cleanly: $errors"
    "$bin/sim/mi/tools/mi-sim-tool" barcode --size 320x180 --in "$work/pictures.gray" >"$work/frames.$i"
    [ -s "$work/frames.$i" ] && ! grep -qx -- -1 "$work/frames.$i" ||
      judge_fail "$name: a picture without a readable frame number"
    if [ "$i" -lt 5 ]; then
      # The time the file covers is told by its first and last frame numbers: each stored
      # picture lasts one frame period, so the pictures a loaded machine's chip passed over
      # shorten the video, while the audio (and the container's duration with it) runs on.
      duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$f")
      read -r covered passed < <(awk 'NR == 1 { first = $1 } { last = $1 }
        END { print last - first + 1, last - first + 1 - NR }' "$work/frames.$i")
      awk -v n="$covered" -v fps="$sensor_fps" 'BEGIN { t = n / fps; exit !(t >= 50 && t <= 63) }' ||
        judge_fail "$name: $covered frame periods from its first picture to its last, $passed picture(s) passed over inside it, $duration s in all"
    fi
    # With the frames around it, a misread number (alone out of line) is told from a reorder.
    got=$(awk 'NR > 1 && $1 <= last && !bad { bad = NR; was = last }
      { v[NR] = $1; last = $1 }
      END {
        if (!bad) exit
        around = ""
        for (n = bad - 3; n <= bad + 3; n++) if (n in v) around = around " " v[n]
        print "picture " bad ": frame " v[bad] " after " was " (frames around:" around ")"
      }' "$work/frames.$i")
    [ -z "$got" ] || judge_fail "$name: a picture doubled or out of order: $got"
    if [ "$i" -gt 0 ]; then
      step=$(($(head -n 1 "$work/frames.$i") - $(tail -n 1 "$work/frames.$((i - 1))")))
      got="${run[$((i - 1))]} ends with frame $(tail -n 1 "$work/frames.$((i - 1))"), $name begins with $(head -n 1 "$work/frames.$i")"
      [ "$step" -ge "$sensor_step" ] || judge_fail "$got"
      [ "$step" = "$sensor_step" ] || { missing=$((missing + step - sensor_step)) && gaps+=("$got"); }
    fi
  done
  # The main stream's encoder channels as the run's last file began: what they passed over, and
  # what their full queues dropped.
  read -r late drops < <(jq -r --argjson w "${size%x*}" --argjson h "${size#*x}" \
    '[.venc[] | select(.codec == "h264" and .width == $w and .height == $h)] |
     if length > 0 then "\(map(.late) | add) \(map(.drops) | add)" else "none" end' "$work/run-chip.json")
  [ "$late" != none ] || judge_fail "the chip showed no H.264 channel at $size: $(jq -c .venc "$work/run-chip.json")"
  [ "$missing" -le "$late" ] ||
    judge_fail "$missing picture(s) missing between files, the chip passed over $late and dropped $drops: ${gaps[*]}"
  echo "ok: six files continue each other's frame numbers; $(cat "$work"/frames.[0-5] |
    awk 'NR > 1 && $1 - last != '"$sensor_step"' { n++ } { last = $1 } END { print n + 0 }') gap(s) in all;" \
    "the chip passed over $late picture(s) and dropped $drops"
}

# --- the index names the card's recordings after each change, a swap and a format -------------
# The index and the card's recording folder list the same files, none of them empty.
index_is_card() {
  local rows files
  rows=$(sqlite3 -cmd ".timeout 5000" "$db" 'select file_name from videofiles order by file_name' 2>/dev/null) || return 1
  files=$(cd "$board" && find tmp/sd/rec -name '*.mp4' -printf '/%p\n' | sort)
  [ -n "$files" ] && [ "$rows" = "$files" ] && [ -z "$(find "$board/tmp/sd/rec" -empty)" ]
}
# settled STARTS WRITES WHAT: the store has started STARTS times, recording WRITES files, and
# the index is the card's
settled() {
  wait_for 30 count_is 'Check DB complete' "$1" || fail "$3: the store did not start again"
  wait_for 30 count_is 'Video write to' "$2" || fail "$3: no recording"
  wait_for 15 index_is_card || fail "$3: the index holds
$(sqlite3 -cmd ".timeout 5000" "$db" 'select file_name from videofiles order by file_name' 2>&1)
and the card $(ls -l "$board/tmp/sd/rec")"
  echo "ok: $3: index and card agree, $(find "$board/tmp/sd/rec" -name '*.mp4' | wc -l) recording(s)"
}
starts() { count 'Check DB complete'; }
writes() { count 'Video write to'; }

# The chip's counts while the first run still records (the first change below ends it).
cp "$board/run/mi-sim/state.json" "$work/run-chip.json"
# Changes that keep a file's expected size within what the nearly full card can make room for.
for change in '{"capture_stream": 1}' '{"file_duration_min": 2}' '{"jobs": "30 * * * *"}' \
  '{"file_duration_min": 1}' '{"capture_stream": 0}'; do
  s=$(starts) w=$(writes)
  got=$(reply "{\"type\": \"set\", \"data\": {\"sdcard\": $change}}")
  [ "$got" = '["ok",""]' ] || fail "set $change: $got"
  settled $((s + 1)) $((w + 1)) "after $change"
  # The first change ended the run's sixth file: the run's files are judged meanwhile.
  [ -n "${judge_pid:-}" ] || { judge_run >"$work/judge.log" 2>&1 & judge_pid=$!; }
done

# Another card: its index holds its own recordings only.
card remove --keep "$work/first.img" >/dev/null
wait_for 15 count_is 'SD card removed' 1 || fail "no removal"
wait_for 15 count_is 'starting SD card service' 7 || fail "recording was not switched off"
card insert
wait_for 15 count_is 'SD card mounted' 2 || fail "the new card did not mount"
s=$(starts) w=$(writes)
got=$(reply '{"type": "set", "data": {"sdcard": {"store_enable": true}}}')
[ "$got" = '["ok",""]' ] || fail "set store_enable: $got"
settled $((s + 1)) $((w + 1)) "another card"

s=$(starts) w=$(writes)
got=$(reply '{"type": "format", "data": {}}')
[ "$got" = '["ok",{"status":"FORMATTED"}]' ] || fail "format: $got"
settled $((s + 1)) $((w + 1)) "a format"
[ "$(find "$board/tmp/sd/rec" -name '*.mp4' | wc -l)" = 1 ] || fail "the format left recordings"

stop_daemon || fail "daemon exit code $?"
index_is_card || fail "after the stop the index and the card differ"

wait "$judge_pid" || fail "the first run's files: $(cat "$work/judge.log")"
cat "$work/judge.log"
echo PASS
