#!/usr/bin/env bash
# Digest authentication from a peer that is not loopback: the test bed runs in
# a network namespace of its own and the clients in another, joined by a veth
# pair. Without credentials a DESCRIBE gets 401 with a Digest challenge;
# ffprobe, ffmpeg and GStreamer with the administrator's credentials pass and
# decode while another client floods the server with challenges; a wrong
# password does not pass; recorded requests replayed on a new connection and
# an answer for one stream used on another do not pass; loopback needs no
# credentials.
source "$(dirname "$0")/rtsp_lib.sh"
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for network namespaces"; exit 77; }

two_hosts 10.204

password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
export RTSP_TESTBED_ADMIN_PASSWORD=$password
reserve_port port
make_fixtures
write_config "$port"
start_testbed "$net.1" "$port" ip netns exec "$srv"
in_cli() { ip netns exec "$cli" "$@"; }
url=rtsp://$net.1:$port/main

send=$(dirname "$0")/rtsp_send.py
out=$(in_cli "$py" "$send" "$net.1" "$port" DESCRIBE "$url") || fail "DESCRIBE failed: $out"
grep -q $'^RTSP/1.0 401 Unauthorized\r$' <<<"$out" || fail "DESCRIBE without credentials not refused: $out"
grep -q '^WWW-Authenticate: Digest realm="kblwpFpdt"' <<<"$out" || fail "no Digest challenge: $out"
grep -q 'm=video' <<<"$out" && fail "the SDP was given away: $out"

# Every login below happens while challenges are taken and never answered.
peer=$(dirname "$0")/rtsp_digest_peer.py
ip netns exec "$cli" "$py" "$peer" flood "$net.1" "$port" "$url" &
pids+=($!)

out=$(in_cli timeout 20 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 \
  "rtsp://admin:$password@$net.1:$port/main" 2>&1) || fail "ffprobe with credentials failed: $out"
grep -qx h264 <<<"$out" || fail "ffprobe did not see the H.264 track: $out"

out=$(in_cli timeout 20 ffprobe -v error "rtsp://admin:wrong$password@$net.1:$port/main" 2>&1) &&
  fail "a wrong password passed"
grep -qi 'unauthorized\|401' <<<"$out" || fail "a wrong password failed otherwise: $out"

# The packets are taken as they come, not decoded: a starved machine drops UDP on the way, and
# what a lost packet does to a picture is not this test's question (the RTP tests' is).
out=$(in_cli timeout 20 ffmpeg -nostdin -v error -rtsp_transport udp -i "rtsp://admin:$password@$net.1:$port/main" \
  -t 2 -c copy -f null - 2>&1) || fail "ffmpeg over UDP with credentials failed: $out"
[ -z "$out" ] || fail "ffmpeg over UDP printed: $out"
out=$(in_cli timeout 20 gst-launch-1.0 rtspsrc location="$url" user-id=admin user-pw="$password" protocols=tcp ! \
  rtph264depay ! h264parse ! avdec_h264 ! fakesink num-buffers=25 2>&1) || true
grep -q 'Got EOS from element "pipeline0"' <<<"$out" || fail "GStreamer with credentials failed: $out"

# An answer given 1.5 s after its challenge still passes; an answer for main
# does not open sub, in either form.
answer() { in_cli "$py" "$peer" answer "$net.1" "$port" "$@"; }
out=$(answer "$url" admin "$password" --uri "$url" --delay 1.5) || fail "late answer: $out"
[ "$out" = "RTSP/1.0 200 OK" ] || fail "an answer 1.5 s after its challenge was refused: $out"
for qop in auth none; do
  out=$(answer "rtsp://$net.1:$port/sub" admin "$password" --uri "$url" --qop "$qop") ||
    fail "answer for main on sub: $out"
  [ "$out" = "RTSP/1.0 401 Unauthorized" ] || fail "an answer for main (qop $qop) opened sub: $out"
done

# ffmpeg's requests, recorded through a relay in the client's namespace,
# replayed on a new connection.
relay_port=$(in_cli "$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
ip netns exec "$cli" "$py" "$peer" proxy "$relay_port" "$net.1" "$port" "$work/recorded" &
pids+=($!)
for i in $(seq 100); do
  in_cli "$py" -c "import socket; socket.create_connection(('127.0.0.1', $relay_port), 0.2)" 2>/dev/null && break
  sleep 0.05
done
out=$(in_cli timeout 20 ffmpeg -nostdin -v error -rtsp_transport tcp \
  -i "rtsp://admin:$password@127.0.0.1:$relay_port/main" -t 1 -f null - 2>&1) ||
  fail "ffmpeg through the relay failed: $out"
out=$(in_cli "$py" "$peer" replay "$net.1" "$port" "$work/recorded" SETUP PLAY) || fail "replay: $out"
grep -q '^PLAY qop ' <<<"$out" || fail "no PLAY with qop recorded: $out"
grep -v ' 401 Unauthorized$' <<<"$out" && fail "a replayed request passed: $out"

out=$(ip netns exec "$srv" "$py" "$send" 127.0.0.1 "$port" DESCRIBE "rtsp://127.0.0.1:$port/main") ||
  fail "loopback DESCRIBE: $out"
grep -q $'^RTSP/1.0 200 OK\r$' <<<"$out" || fail "loopback needs no credentials: $out"
echo "rtsp auth test passed"
