#!/usr/bin/env bash
# Files written by the packer, judged by parsers nobody here wrote: ffmpeg
# decodes the video frame for frame as the elementary stream it came from and
# the audio sample for sample as its source; ffprobe reads the audio tracks;
# mp4box.js parses without warnings and finds sync samples.
#   mp4_peers_test.sh <mp4_file_harness> <mp4_peers_check.cjs> <folder with node_modules/mp4box>
set -euo pipefail

harness=$1
check_js=$2
node_dir=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

failures=0
passes=0
pass() { echo "ok: $*"; passes=$((passes + 1)); }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ff() { ffmpeg -nostdin -hide_banner -v error "$@"; }

# 45 frames, an IDR every 15: three sync samples.
ff -f lavfi -i testsrc=size=320x240:rate=15 -frames:v 45 -pix_fmt yuv420p \
  -c:v libx264 -profile:v main -x264-params keyint=15:bframes=0 -f h264 in.h264
ff -f lavfi -i sine=frequency=440:sample_rate=8000 -t 3 -c:a pcm_alaw -f alaw in.alaw
ff -f lavfi -i sine=frequency=440:sample_rate=8000 -t 3 -c:a pcm_mulaw -f mulaw in.ulaw
ff -f lavfi -i sine=frequency=440:sample_rate=16000 -t 3 -ac 1 -c:a aac -f adts in.aac

video=(--video in.h264 --fps 15 --width 320 --height 240)
"$harness" "${video[@]}" --out video.mp4
"$harness" "${video[@]}" --audio in.alaw --codec g711a --rate 8000 --out alaw.mp4
"$harness" "${video[@]}" --audio in.ulaw --codec g711u --rate 8000 --out ulaw.mp4
"$harness" "${video[@]}" --audio in.aac --codec aac --rate 16000 --out aac.mp4
"$harness" "${video[@]}" --audio in.aac --codec aac --rate 16000 --raw-aac --out aac-raw.mp4
"$harness" "${video[@]}" --audio in.aac --codec aac --rate 16000 --web --out web.mp4

# Decoded pictures, compared by size and hash (timestamps differ by container).
frames() { ff -i "$1" -map 0:v -f framemd5 - | grep -v '^#' | cut -d, -f5,6; }
frames in.h264 >es.md5
[ "$(wc -l <es.md5)" -eq 45 ] || fail "elementary stream decodes to $(wc -l <es.md5) frames"
for f in video alaw aac web; do
  if frames $f.mp4 | cmp -s - es.md5; then pass "$f.mp4 decodes to the elementary stream's 45 frames"; else fail "$f.mp4 pictures differ"; fi
  if [ -z "$(ff -i $f.mp4 -f null - 2>&1)" ]; then pass "$f.mp4 decodes without errors"; else fail "$f.mp4 decode errors"; fi
done

# Audio tracks as ffprobe sees them.
probe() { ffprobe -v error -select_streams a -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 "$1"; }
check_probe() {
  local got
  got=$(probe "$1")
  if [ "$got" = "$2" ]; then pass "$1 audio track: $got"; else fail "$1 audio track: '$got', want '$2'"; fi
}
check_probe alaw.mp4 "pcm_alaw,8000,1"
check_probe ulaw.mp4 "pcm_mulaw,8000,1"
check_probe aac.mp4 "aac,16000,1"
check_probe web.mp4 ""
video_only_probe=$(probe video.mp4)
[ -z "$video_only_probe" ] && pass "video.mp4 has no audio track" || fail "video.mp4 audio: $video_only_probe"

# The decoded audio is the source's, from its start, up to the last fragment.
pcm() { ff "$@" -map 0:a -f s16le -ac 1 -; }
check_pcm() {
  local name=$1 mp4=$2
  shift 2
  pcm "$@" >src.pcm
  pcm -i "$mp4" >out.pcm
  local n
  n=$(stat -c %s out.pcm)
  if [ "$n" -ge $(($(stat -c %s src.pcm) * 9 / 10)) ] && cmp -s -n "$n" src.pcm out.pcm; then
    pass "$name audio equals its source ($n bytes of PCM)"
  else
    fail "$name audio differs from its source"
  fi
}
check_pcm alaw alaw.mp4 -f alaw -ar 8000 -ac 1 -i in.alaw
check_pcm aac aac.mp4 -i in.aac
if cmp -s aac.mp4 aac-raw.mp4; then pass "raw AAC frames and ADTS frames give the same file"; else fail "raw AAC and ADTS differ"; fi

# mp4box.js: no warning, fragmented, sync samples on the video track. It has
# no sample entry for G.711, so that one warning alone is allowed there.
mp4box() {
  local file=$1 allow=${2:-}
  local out
  out=$(node "$check_js" "$node_dir" "$file") || true
  if [ -n "$allow" ]; then
    out=$(echo "$out" | node -e '
      const r = JSON.parse(require("fs").readFileSync(0, "utf8"));
      r.problems = r.problems.filter((p) => !p.includes(process.argv[1]));
      console.log(JSON.stringify(r));' "$allow")
  fi
  echo "$out" | node -e '
    const r = JSON.parse(require("fs").readFileSync(0, "utf8"));
    const v = r.tracks["1"] || {};
    const ok = r.fragmented === true && r.problems.length === 0 && v.samples === 45 && v.sync === 3;
    console.log(JSON.stringify(r));
    process.exit(ok ? 0 : 1);' && pass "mp4box.js parses $file" || fail "mp4box.js on $file"
}
if [ -f "$node_dir/node_modules/mp4box/package.json" ]; then
  mp4box video.mp4
  mp4box aac.mp4
  mp4box alaw.mp4 "Unknown sample entry type: 'alaw'"
else
  fail "mp4box.js is not installed in $node_dir (scripts/install-deps runs npm ci there)"
fi

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
