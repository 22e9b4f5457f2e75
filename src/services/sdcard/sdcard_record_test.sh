#!/usr/bin/env bash
# Recording onto the memory card, end to end:
#  1. a nearly full 64 MiB card (the stand-in's space is the image's) with the
#     memory-card service alone (sdcard-harness): "full_action" 0 deletes the
#     oldest recording and its row, never a foreign file, until the next file
#     fits; 1 refuses once and creates nothing;
#  2. the daemon on a sandbox board with the simulated chip and the real MP4
#     mixer, continuous recording in 1-minute files, judged by sqlite3,
#     ffprobe and ffmpeg.
set -euo pipefail

bin=${HOVAR_BINARY_DIR:?}
src=${HOVAR_SOURCE_DIR:?}
[ "$(id -u)" = 0 ] || { echo "skipped: needs root for namespaces"; exit 77; }
for tool in sfdisk mkfs.fat sqlite3 ffprobe ffmpeg jq; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done

. "$src/src/services/sdcard/sdcard_test_lib.sh"

# A card in the board's slot before the start, as the kernel would have found it.
put_card() {
  local board=$1
  truncate -s 64M "$board/dev/mmcblk0"
  echo 'start=2048, type=b' | sfdisk -q "$board/dev/mmcblk0" >/dev/null
  mkfs.fat -F 32 --offset 2048 "$board/dev/mmcblk0" >/dev/null
  : >"$board/dev/mmcblk0p1"
}

# --- 1. a full card ---------------------------------------------------------------------------
full_card() { # full_card FULL_ACTION: runs the harness for 4 s on a card without room for a file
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
  (sleep 4.5) | (cd "$board" && ip netns exec "$ns" env -i HOVAR_ROOT="$board" \
    "$bin/src/services/sdcard/sdcard-harness" >"$work/out" 2>&1)
  sd=$board/tmp/sd
  ls "$sd/rec" >"$work/rec.list"
  ls "$sd/other" >"$work/other.list"
  sqlite3 "$sd/video_archive.db" "select file_name from videofiles" >"$work/rows"
}

full_card 0
grep -aq 'Storage is almost full (used [0-9]*%), deleting: /tmp/sd/rec/2020_01_01-00_00_00.mp4' "$work/out" ||
  fail "full_action 0: nothing deleted"
[ "$(count 'Storage is almost full')" = 1 ] || fail "more deleted than the next file needs"
[ "$(cat "$work/other.list")" = x.bin ] || fail "a foreign file was touched: $(cat "$work/other.list")"
! grep -q 2020_01_01-00_00 "$work/rec.list" || fail "the oldest recording is still there"
! grep -q 2020_01_01-00_00 "$work/rows" || fail "its row is still there"
grep -q 2020_01_01-00_05 "$work/rows" || fail "the next one's row went too"
[ "$(grep -c '\.mp4$' "$work/rec.list")" = 2 ] || fail "no new recording: $(cat "$work/rec.list")"

full_card 1
refusals=$(count "can't write video: storage is full. The settings do not allow deleting files")
[ "$refusals" = 1 ] || fail "full_action 1: $refusals refusals in about 3.5 s, want one"
[ "$(grep -c '\.mp4$' "$work/rec.list")" = 2 ] || fail "a file was created: $(cat "$work/rec.list")"

# --- 2. the real chain ------------------------------------------------------------------------
board=$(new_board chain)
jq -n --slurpfile f "$board/zorva/config.json" \
  '{sdcard: ($f[0].sdcard + {store_enable: true, capture_type: 2, file_duration_min: 1})}' \
  >"$board/user_data/config.json"
names=(main_stream sub_stream mob_stream)
stream=${names[$(jq '.sdcard.capture_stream' "$board/user_data/config.json")]}
size=$(jq -r ".videod.streams.$stream | \"\(.width)x\(.height)\"" "$board/zorva/config.json")
start_daemon "$board"
"$src/tools/sd-card" insert --board "$board" --ns "$ns"
wait_for 10 log_has "Video write to" || fail "no recording started"
two_saved() { [ "$(count 'Video save to')" -ge 2 ]; }
wait_for 150 two_saved || fail "two files not finished in time"
stop_daemon || fail "daemon exit code $?"

db=$board/tmp/sd/video_archive.db
rows=$(sqlite3 "$db" "select file_name, time_end - time_start from videofiles where time_end > time_start order by file_name")
[ "$(wc -l <<<"$rows")" -ge 2 ] || fail "rows: $rows"
while IFS='|' read -r name length; do
  # A file ends at the next one's first key picture, up to a group of pictures late.
  [ "$length" -ge 59 ] && [ "$length" -le 63 ] || fail "$name lasts $length s in the index"
  f=$board$name
  got=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 "$f")
  [ "$got" = "h264,${size%x*},${size#*x}" ] || fail "$name: $got, want h264 at $size"
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$f")
  awk -v d="$duration" 'BEGIN { exit !(d >= 50 && d <= 63) }' || fail "$name: $duration s"
  errors=$(ffmpeg -nostdin -v error -i "$f" -f null - 2>&1)
  [ -z "$errors" ] || fail "$name does not decode cleanly: $errors"
done <<<"$rows"
echo PASS
