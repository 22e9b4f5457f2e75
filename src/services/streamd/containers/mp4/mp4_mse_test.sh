#!/usr/bin/env bash
# The web live view's stream played by headless Chromium through Media Source:
# the type is supported, the init segment and then every fragment (one moof
# and its mdat per append, as the live view sends them) append without error,
# and playback time advances.
#   mp4_mse_test.sh <mp4_file_harness>
set -euo pipefail

harness=$1
tmp=$(mktemp -d)
chrome_pid=
cleanup() {
  if [ -n "$chrome_pid" ]; then kill -- "-$chrome_pid" 2>/dev/null || true; wait "$chrome_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
cd "$tmp"

ffmpeg -nostdin -hide_banner -v error -f lavfi -i testsrc=size=320x240:rate=15 -frames:v 45 -pix_fmt yuv420p \
  -c:v libx264 -profile:v main -x264-params keyint=15:bframes=0 -f h264 in.h264
"$harness" --video in.h264 --fps 15 --width 320 --height 240 --web --out live.mp4 >/dev/null

{
  echo '<!doctype html><html><body><video id="v" muted></video><script>'
  printf 'const bytes = Uint8Array.from(atob("%s"), (c) => c.charCodeAt(0));\n' "$(base64 -w0 live.mp4)"
  cat <<'EOF'
const report = (m) => console.log('MSE-RESULT ' + m);
const u32 = (b, p) => ((b[p] << 24) | (b[p + 1] << 16) | (b[p + 2] << 8) | b[p + 3]) >>> 0;
const tag = (b, p) => String.fromCharCode(b[p], b[p + 1], b[p + 2], b[p + 3]);
// Top-level boxes: ftyp and moov make the init segment; each moof goes with its mdat.
const segments = [];
let init = null;
for (let p = 0, start = 0; p + 8 <= bytes.length; p += u32(bytes, p)) {
  const t = tag(bytes, p + 4), end = p + u32(bytes, p);
  if (t === 'moov') { init = bytes.slice(0, end); start = end; }
  if (t === 'mdat') { segments.push(bytes.slice(start, end)); start = end; }
}
const avcC = init.findIndex((_, i) => tag(init, i) === 'avcC') + 4;
const hex = (x) => x.toString(16).padStart(2, '0');
const type = `video/mp4; codecs="avc1.${hex(init[avcC + 1])}${hex(init[avcC + 2])}${hex(init[avcC + 3])}"`;
if (!MediaSource.isTypeSupported(type)) report('error unsupported ' + type);
const v = document.getElementById('v');
const ms = new MediaSource();
v.src = URL.createObjectURL(ms);
v.onerror = () => report('error media ' + (v.error && v.error.message));
ms.addEventListener('sourceopen', () => {
  const sb = ms.addSourceBuffer(type);
  const queue = [init, ...segments];
  sb.addEventListener('error', () => report('error append'));
  sb.addEventListener('updateend', () => {
    if (queue.length) { sb.appendBuffer(queue.shift()); return; }
    if (!v.dataset.started) {
      v.dataset.started = '1';
      v.play().catch((e) => report('error play ' + e));
    }
  });
  sb.appendBuffer(queue.shift());
});
const started = Date.now();
const poll = setInterval(() => {
  if (v.currentTime > 1.0) { report(`ok ${segments.length} fragments, currentTime ${v.currentTime}`); clearInterval(poll); }
  else if (Date.now() - started > 20000) { report('error stalled at ' + v.currentTime); clearInterval(poll); }
}, 100);
</script></body></html>
EOF
} >live.html

setsid chromium --headless=new --no-sandbox --disable-gpu --autoplay-policy=no-user-gesture-required \
  --enable-logging=stderr --v=0 --user-data-dir="$tmp/profile" "file://$tmp/live.html" >chrome.log 2>&1 &
chrome_pid=$!
for _ in $(seq 1 120); do
  grep -q 'MSE-RESULT \(ok\|error\)' chrome.log && break
  sleep 0.5
done
result=$(grep -o 'MSE-RESULT [^"]*' chrome.log | grep -m1 'ok\|error' || echo 'MSE-RESULT error no result from chromium')
echo "$result"
case "$result" in
  "MSE-RESULT ok"*) echo "1 passed, 0 failed" ;;
  *)
    grep -v 'dbus\|zygote' chrome.log | tail -20
    echo "0 passed, 1 failed"
    exit 1
    ;;
esac
