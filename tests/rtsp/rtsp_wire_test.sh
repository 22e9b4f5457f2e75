#!/usr/bin/env bash
# The RTSP server on the wire, against a running test bed on loopback: curl's
# OPTIONS, replies of their own for lower-case and RECORD methods, 454 with
# the connection kept, split requests, RTCP frames in front of a request, and
# threads and descriptors after 100 connections.
source "$(dirname "$0")/rtsp_lib.sh"

reserve_port port
write_config "$port"
mkdir -p "$work/fx"
start_testbed 127.0.0.1 "$port"

out=$(curl -s -i -X OPTIONS "rtsp://127.0.0.1:$port/main") || fail "curl OPTIONS failed: $out"
grep -q $'^RTSP/1.0 200 OK\r$' <<<"$out" || fail "OPTIONS not answered 200: $out"
grep -q $'^Public: OPTIONS ,DESCRIBE ,SETUP ,TEARDOWN ,PLAY ,PAUSE ,RECORD ,GET_PARAMETER ,SET_PARAMETER\r$' <<<"$out" ||
  fail "no Public line: $out"

out=$("$py" "$(dirname "$0")/rtsp_send.py" 127.0.0.1 "$port" DESCRIBE "rtsp://127.0.0.1:$port/main") ||
  fail "DESCRIBE failed: $out"
grep -q $'^m=video 0 RTP/AVP 96\r$' <<<"$out" || fail "no H.264 track in the SDP: $out"
grep -q $'^a=rtpmap:8 PCMA/8000/1\r$' <<<"$out" || fail "no audio track in the SDP: $out"

"$py" "$(dirname "$0")/rtsp_wire_check.py" "$port" "$testbed_pid" || fail "wire checks"
echo "rtsp wire test passed"
