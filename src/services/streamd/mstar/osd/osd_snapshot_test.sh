#!/bin/bash
# The on-screen display on a sandbox board, judged by real peers: tesseract
# reads the name and the time from a snapshot ("streamd", "img"), ffmpeg's
# signalstats finds the user's picture there and in the encoded stream, an
# opacity of 0 hides the picture, and the motion mark shows in both while the
# scene's box moves, and not without it.
set -euo pipefail

bin="${HOVAR_BINARY_DIR:?}"
for peer in ffmpeg tesseract; do
  command -v $peer >/dev/null || { echo "$peer missing: run scripts/install-deps"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }
ok() { echo "ok   $*"; }

ffmpeg -v error -f lavfi -i color=c=red:size=64x64 -frames:v 1 -pix_fmt rgba "$work/red.png"
extra="{\"OsdImg\":\"$(base64 -w0 "$work/red.png")\"}"

# run NAME TRANS_IMG [BOX [SECONDS]]: a fresh board with a flat dark scene (with the
# moving box when BOX is true), main 1280 x 720 in Motion JPEG, motion
# detection on, three seconds (or SECONDS), then a snapshot as PNG in $work/NAME.png.
# With the box, the seconds count from the detector's first "motion" result, which a
# loaded machine may make late.
run() {
  local board="$work/board-$1"
  "$bin/sim/board/hovar-board" "$board" >/dev/null
  mkdir -p "$board/run/mi-sim"
  echo "{\"bars\": false, \"marker\": false, \"barcode\": false, \"light\": 30, \"box\": ${3:-false}}" \
    >"$board/run/mi-sim/scene.json"
  local wait=()
  [ "${3:-false}" = true ] && wait=(--motion-wait 60)
  # A few seconds of pictures (after up to a minute's wait for motion); a harness still running
  # after two minutes is stuck, and its log says where.
  HOVAR_ROOT="$board" timeout -s ABRT 120 "$bin/src/services/streamd/streamd-harness" --out "$work/$1" --seconds "${4:-3}" \
    "${wait[@]}" --snap "$work/$1.yuv" --extra "$extra" --videod "{\"common\":{\"flick_control\":30,
      \"md\":{\"enabled\":true,\"anti_dither\":1,\"sensitivity\":100,\"threshold\":10,
      \"rect\":[{\"Xleft\":0,\"Ytop\":0,\"Xright\":100,\"Ybot\":100}]},
      \"osd\":{\"enabled\":true,\"enableImg\":true,\"imgX\":50,\"imgY\":50,\"transImg\":$2,
      \"transText\":100,\"textX\":16,\"textY\":16,\"devName\":\"HOVARCAM\",\"userText\":\"\"}},
      \"streams\":{\"main_stream\":{\"width\":1280,\"height\":720,\"fps\":15,\"codec\":\"mjpeg\"}}}" \
    >"$work/$1.log" 2>&1 || { echo "FAIL: the harness for $1 ended with $?"; cat "$work/$1.log"; exit 1; }
  ffmpeg -v error -f rawvideo -pix_fmt yuv420p -s 1280x720 -i "$work/$1.yuv" "$work/$1.png"
}

# ymax PICTURE X Y W H: the brightest luma of that rectangle.
ymax() {
  ffmpeg -v info -i "$1" -frames:v 1 -vf "crop=$4:$5:$2:$3,signalstats,metadata=print" -f null - 2>&1 |
    sed -n 's/.*lavfi.signalstats.YMAX=\([0-9.]*\).*/\1/p' | head -1 | cut -d. -f1
}

# vavg PICTURE X Y: the mean Cr of the 48 x 48 square at (X, Y).
vavg() {
  ffmpeg -v info -i "$1" -frames:v 1 -vf "crop=48:48:$2:$3,signalstats,metadata=print" -f null - 2>&1 |
    sed -n 's/.*lavfi.signalstats.VAVG=\([0-9.]*\).*/\1/p' | head -1 | cut -d. -f1
}

run shown 100
snap_time=$(stat -c %Y "$work/shown.yuv")

# The text region starts at (16 * 1280 / 1920, 16 * 720 / 1080) = (10, 10).
ffmpeg -v error -i "$work/shown.png" -vf "crop=440:32:0:2,scale=iw*3:ih*3:flags=lanczos,negate" \
  "$work/text.png"
text=$(tesseract "$work/text.png" - --psm 7 2>/dev/null | tr -d '\f')
echo "tesseract: $text"
[[ $text == *HOVARCAM* ]] && ok "the device name" || bad "no device name in '$text'"
shown_time=$(grep -oE '[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}' <<<"$text" || true)
if [[ -z $shown_time ]]; then
  bad "no time in '$text'"
else
  # The process zone of a fresh start is GMT.
  diff=$(($(date -u -d "$shown_time" +%s) - snap_time))
  ((diff >= -2 && diff <= 2)) && ok "time $shown_time within 2 s" || bad "time $shown_time is ${diff} s off"
fi

v=$(vavg "$work/shown.png" 648 368)
((v > 200)) && ok "picture in the snapshot (VAVG $v)" || bad "no red picture at (640, 360): VAVG $v"
v=$(vavg "$work/shown.png" 200 400)
((v > 120 && v < 136)) && ok "nothing red elsewhere (VAVG $v)" || bad "red outside the picture: VAVG $v"

# The last frame: the first ones may come before the display starts.
ffmpeg -v error -i "$work/shown/main.mjpeg" -update 1 "$work/stream.png"
v=$(vavg "$work/stream.png" 648 368)
((v > 200)) && ok "picture in the encoded stream (VAVG $v)" || bad "no picture in the stream: VAVG $v"

run hidden 0
v=$(vavg "$work/hidden.png" 648 368)
((v > 120 && v < 136)) && ok "transImg 0 hides the picture (VAVG $v)" || bad "transImg 0 shows: VAVG $v"

# The mark region lies at (3 %, 90 %) of the picture: (38, 648), 88 x 72; its "M" in the top rows.
mark() { ymax "$1" 38 648 88 32; }
v=$(mark "$work/shown.png")
((v < 150)) && ok "no mark without motion (YMAX $v)" || bad "a mark without motion: YMAX $v"
# The box moves all along, and the mark stays while it does: the snapshot comes three seconds
# after the detector's first result, however late a loaded machine makes it.
run motion 100 true 3
v=$(mark "$work/motion.png")
((v > 200)) && ok "the mark in the snapshot during motion (YMAX $v)" || bad "no mark during motion: YMAX $v"
ffmpeg -v error -i "$work/motion/main.mjpeg" -update 1 "$work/motion-stream.png"
v=$(mark "$work/motion-stream.png")
((v > 200)) && ok "the mark in the encoded stream (YMAX $v)" || bad "no mark in the stream: YMAX $v"
# What the detector and the display said, when the mark was not there.
[ "$fail" = 0 ] || grep -aiE 'MD |osd' "$work/motion.log" | tail -20

exit $fail
