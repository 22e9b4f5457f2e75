#!/bin/bash
# The pipeline on a sandbox board, judged by ffprobe: every stream and every
# H.264 companion decodes at its configured size and codec, also rotated.
set -euo pipefail

bin="${HOVAR_BINARY_DIR:?}"
command -v ffprobe >/dev/null || { echo "ffprobe missing"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail=0
# probe FILE FORMAT -> "codec,width,height,frames"
probe() {
  ffprobe -v error -f "$2" -count_frames -select_streams v:0 \
    -show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 "$1"
}
expect() {  # FILE FORMAT CODEC WIDTH HEIGHT
  local got codec w h frames
  got=$(probe "$1" "$2") || { echo "FAIL $1: ffprobe could not read it"; fail=1; return; }
  IFS=, read -r codec w h frames <<<"$got"
  if [[ "$codec,$w,$h" != "$3,$4,$5" || "${frames:-0}" -lt 5 ]]; then
    echo "FAIL $1: got $got, want $3,$4,$5 with at least 5 frames"
    fail=1
  else
    echo "ok   $1: $got"
  fi
}

streams='"main_stream":{"width":640,"height":360,"fps":15,"codec":"h265"},
  "sub_stream":{"width":320,"height":240,"fps":15,"codec":"mjpeg"},
  "mob_stream":{"enabled":true,"width":320,"height":240,"fps":15,"codec":"h264"}'

# harness NAME COMMON: a fresh board, five seconds of every stream into $work/NAME (x265 starts
# slowly on a loaded machine; at least five frames of each are asked for).
harness() {
  "$bin/sim/board/hovar-board" "$work/board-$1" >/dev/null
  HOVAR_ROOT="$work/board-$1" "$bin/src/services/streamd/streamd-harness" --out "$work/$1" \
    --seconds 5 --videod "{\"common\":{$2,\"flick_control\":30,\"osd\":{\"enabled\":false}},
      \"streams\":{$streams}}" >"$work/$1.log" 2>&1 || { cat "$work/$1.log"; exit 1; }
}

harness up '"rotation":0'
expect "$work/up/main.h265" hevc hevc 640 360
expect "$work/up/sub.mjpeg" mjpeg mjpeg 320 240
expect "$work/up/mob.h264" h264 h264 320 240
for s in main sub mob; do
  [[ $s == main ]] && size="640 360" || size="320 240"
  expect "$work/up/$s-h264.h264" h264 h264 $size
done

# Rotated by 90 degrees the streams swap their sides (each rounded down to a
# multiple of 32; the encoders take at least 240 x 128).
harness rot '"rotation":90'
expect "$work/rot/main.h265" hevc hevc 352 640
expect "$work/rot/sub.mjpeg" mjpeg mjpeg 240 320

exit $fail
