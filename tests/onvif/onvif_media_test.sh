#!/usr/bin/env bash
# The media service of the whole daemon on the test bed, judged by the npm
# "onvif" client, node-onvif and ffprobe: profiles, stream addresses whose RTSP
# streams have the reported codec and size, the snapshot address giving a JPEG
# of the stream's size, encoder and audio changes that reach the user file and
# the streams, and refused changes that store nothing and restart nothing.
source "${HOVAR_SOURCE_DIR:?}/tests/onvif/onvif_lib.sh"
command -v ffprobe >/dev/null || { echo "FAIL: ffprobe missing: run scripts/install-deps" >&2; exit 1; }
tb_init
board=$(onvif_board)
admin_pw=$(cat "$board/run/admin-password")
# Main as H.265, the mobile stream on; small sizes keep the encoders light.
tb_config "$board" '{"videod": {"streams": {
  "main_stream": {"codec": "h265", "width": 1280, "height": 720, "cropWidth": 1280, "cropHeight": 720},
  "mob_stream": {"enabled": true}}}}'
user_file=$board/user_data/config.json
trace=$board/run/mi-sim/trace.log
tb_daemon "$board"
onvif_network_up
for p in 554 80 "$onvif_port"; do
  tb_wait 30 bash -c "[ \$(ip netns exec '$C' ss -Hltn 'sport = :$p' | grep -c LISTEN) -ge 1 ]" ||
    fail "no listener on $p: $(tb_log daemon | tail -5)"
done

media() { # media STEP...: the npm client's JSON lines on stdout
  ip netns exec "$L" env NODE_PATH="$node_dir/node_modules" timeout 60 node "$node_dir/onvif_media.js" \
    "$cam_ip" "$onvif_port" admin "$admin_pw" "$@" 2>>"$work/node.err"
}
value() { jq -r "select(.step == \"$1\") | .value | $2" <<<"$out"; }
# probe PATH: "codec,width,height" of the stream's video as ffprobe sees it from the LAN (a loaded
# machine's first H.265 pictures may take many seconds).
probe() {
  ip netns exec "$L" timeout 60 ffprobe -v error -rtsp_transport tcp -select_streams v:0 \
    -show_entries stream=codec_name,width,height -of csv=p=0 "rtsp://admin:$admin_pw@$cam_ip:554/$1" || true
}
stored() { jq -c ".videod.streams.$1_stream | {codec, width, height, fps, bitrate}" "$user_file"; }

# The streams are probed while the clients run.
probes=()
for name in main sub mob; do
  probe "$name" >"$work/probe.$name" &
  probes+=($!)
done
out=$(media profiles streams snapshotUri=ProfileToken2 httpUri snapshot="$work/snap.jpg")
wait "${probes[@]}"
[ "$(value profiles '[.[].token] | join(" ")')" = "ProfileToken1 ProfileToken2 ProfileToken3" ] ||
  fail "profiles: $out"
i=0
for name in main sub mob; do
  s=$(value streams ".[$i]")
  i=$((i + 1))
  [ "$(jq -r .uri <<<"$s")" = "rtsp://$cam_ip:554/$name" ] || fail "stream address of $name: $out"
  # H.265 reads as H264 on this service.
  want=$(jq -r '"\(if .uri | endswith("/main") then "hevc" else .encoding | ascii_downcase end),\(.width),\(.height)"' <<<"$s")
  [ "$(cat "$work/probe.$name")" = "$want" ] || fail "ffprobe /$name: '$(cat "$work/probe.$name")', configuration $s"
done
[ "$(value snapshotUri .)" = "http://$cam_ip:80/snap/sub" ] || fail "snapshot address: $out"
[ "$(jq -r 'select(.step == "httpUri") | "\(.ok) \(.code)"' <<<"$out")" = "false ter:InvalidStreamSetup" ] ||
  fail "GetStreamUri HTTP: $out"
echo "ok: profiles, stream addresses, ffprobe"

# node-onvif takes the first profile's snapshot: main.
[ "$(value snapshot .type)" = image/jpeg ] || fail "snapshot: $out"
picture=$(ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "$work/snap.jpg")
[ "$picture" = mjpeg,1280,720 ] || fail "snapshot picture: $picture"
echo "ok: snapshot"

# Refusals: each with its fault, nothing stored, no encoder made again.
before=$(md5sum <"$user_file")
creates=$(grep -c ' MI_VENC_CreateChn ' "$trace" || true)
out=$(media 'set=VideoEncoderConfigurationToken2:{"width":1000,"height":1000}' \
  'set=VideoEncoderConfigurationToken2:{"bitrate":0}' 'set=VideoEncoderConfigurationToken2:{"encoding":"MPEG4"}' \
  audio=44)
[ "$(jq -r '"\(.ok) \(.code)"' <<<"$out" | tr '\n' ' ')" = \
  "false ter:ConfigModify false ter:ConfigModify false ter:ConfigurationConflict false ter:ConfigModify " ] ||
  fail "refusals: $out"
[ "$(md5sum <"$user_file")" = "$before" ] || fail "a refused change was stored: $(jq -c '.videod, .audiod' "$user_file")"
[ "$(grep -c ' MI_VENC_CreateChn ' "$trace" || true)" = "$creates" ] || fail "a refused change restarted the pipeline"
echo "ok: refusals"

# Sub to 640 x 480 at 15 fps (of 25); main, stored as H.265, read, changed
# in its bitrate only and written back; the audio clock.
out=$(media 'set=VideoEncoderConfigurationToken2:{"width":640,"height":480,"fps":15}' \
  'set=VideoEncoderConfigurationToken1:{"bitrate":3000}' audio=16)
[ "$(jq -s -c 'map(.ok)' <<<"$out")" = '[true,true,true]' ] || fail "changes: $out"
[ "$(stored sub)" = '{"codec":"h264","width":640,"height":480,"fps":15,"bitrate":512}' ] || fail "sub stored as $(stored sub)"
[ "$(stored main)" = '{"codec":"h265","width":1280,"height":720,"fps":25,"bitrate":3000}' ] || fail "main stored as $(stored main)"
[ "$(jq -c '.audiod | {codec, clock_rate}' "$user_file")" = '{"codec":"g711a","clock_rate":16000}' ] ||
  fail "audio stored as $(jq -c .audiod "$user_file")"
# The encoders restart: a probe may come too early.
probe_until() { # probe_until PATH WANT: the last probe's answer
  local got
  for _ in $(seq 10); do
    got=$(probe "$1")
    [ "$got" = "$2" ] && break
    sleep 0.5
  done
  echo "$got"
}
probe_until main hevc,1280,720 >"$work/probe.main" &
main=$!
sub=$(probe_until sub h264,640,480)
wait "$main"
[ "$sub" = h264,640,480 ] || fail "ffprobe /sub after the change: $sub"
[ "$(cat "$work/probe.main")" = hevc,1280,720 ] || fail "ffprobe /main after the bitrate change: $(cat "$work/probe.main")"
echo "ok: changes stored and streamed"

# Two clients at once, one on main and one on sub: both stored.
media 'set=VideoEncoderConfigurationToken1:{"bitrate":2500}' >"$work/one" &
one=$!
media 'set=VideoEncoderConfigurationToken2:{"bitrate":700}' >"$work/two"
wait "$one" || true
[ "$(jq -r .ok "$work/one" "$work/two" | tr '\n' ' ')" = "true true " ] ||
  fail "two clients: $(cat "$work/one" "$work/two"); the daemon's ONVIF lines: $(tb_log daemon | grep -i -e onvif -e soap -e 'listener' | tail -n 8)"
[ "$(jq -c '[.videod.streams.main_stream.bitrate, .videod.streams.sub_stream.bitrate]' "$user_file")" = '[2500,700]' ] ||
  fail "two clients stored $(jq -c '[.videod.streams.main_stream.bitrate, .videod.streams.sub_stream.bitrate]' "$user_file")"
echo "ok: two clients"

# The factory size of sub written back: offered, accepted and stored.
out=$(media 'set=VideoEncoderConfigurationToken2:{"width":640,"height":360,"fps":25}')
[ "$(jq -r .ok <<<"$out")" = true ] || fail "factory sub size: $out"
[ "$(jq -c '.videod.streams.sub_stream | [.width, .height, .fps]' "$user_file")" = '[640,360,25]' ] ||
  fail "factory sub size stored as $(stored sub)"
echo "ok: factory sub size"
echo PASS
