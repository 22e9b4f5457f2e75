#!/usr/bin/env bash
# Event recording on the real chain: the whole daemon on a sandbox board in
# the network test bed, a card inserted as the kernel announces it, capture
# type 4. The simulated scene's box moving makes the real motion detector
# start a recording; the gateway no longer answering pings makes another.
# A third event meets a full card (the stand-in's space is the image's) and
# its file fails; the next event's file still holds live video after its
# buffered part. Each file is judged by ffprobe (decode times from 0 and
# rising on every track, the buffered part before the event) and decoded
# whole by ffmpeg.
source "${HOVAR_SOURCE_DIR:?}/tests/support/net_testbed.sh"
source "$HOVAR_SOURCE_DIR/tests/support/md_scene.sh"
for tool in sfdisk mkfs.fat ffprobe ffmpeg jq; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
tb_init

fail() {
  echo "FAIL: $*" >&2
  [ ! -f "$work/daemon.log" ] || tb_log daemon | grep -av '^env=' | tail -30 >&2
  exit 1
}

pre=1
post=1
board=$(tb_board cam)
tb_config "$board" "{
  \"network\": {\"mode\": \"static\", \"ip_addr\": \"10.77.0.2\", \"netmask\": \"255.255.255.0\",
                \"gateway\": \"$tb_lan_ip\", \"dns1\": \"\", \"dns2\": \"\", \"QoS\": false},
  \"sdcard\": {\"store_enable\": true, \"capture_type\": 4, \"capture_stream\": 1,
               \"pre_rec\": $pre, \"post_rec\": $post}}"
tb_config "$board" "{\"videod\": $(md_videod "$board")}"
md_scene "$board" off

count() { tb_log daemon | grep -acF -- "$1" || true; }
count_is() { [ "$(count "$1")" -ge "$2" ]; }
now() { date +%s%N; }

tb_daemon "$board"
tb_wait 20 tb_log_has 'starting service upnp' daemon || fail "the daemon did not start every service"
"$src/tools/sd-card" insert --board "$board" --ns "$C"
tb_wait 15 tb_log_has 'REC event' daemon || fail "event recording did not start"
tb_wait 10 tb_log_has 'ZBus call: MD AddHandle sdcard' daemon || fail "no motion subscription"
tb_wait 10 tb_log_has 'ZBus call: net add sdcard' daemon || fail "no gateway subscription"
# The ring holds its pre time and a key picture a second after the mixer's start.
sleep $((pre + 1))
[ "$(count 'Video write to')" = 0 ] || fail "a recording started without an event"

# judge FILE LO HI: decodes whole from its first picture, a key picture,
# every track's decode times from 0 and rising, and the file LO to HI seconds of
# live time plus the buffered part (pre_rec, and up to one group of pictures
# more so that it begins with a key picture).
gop=1 # md_videod's sub stream
judge() {
  local f=$1 lo=$2 hi=$3 s dts duration
  [ -s "$f" ] || fail "$f is missing or empty"
  errors=$(ffmpeg -nostdin -v error -i "$f" -f null - 2>&1)
  [ -z "$errors" ] || fail "$f does not decode cleanly: $errors"
  first=$(ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 "$f" | sed -n 1p)
  [[ $first == K* ]] || fail "$f begins with a picture that is not a key picture ($first)"
  packets=$(ffprobe -v error -select_streams v:0 -count_packets -count_frames \
    -show_entries stream=nb_read_packets,nb_read_frames -of csv=p=0 "$f")
  [ "${packets%,*}" = "${packets#*,}" ] || fail "$f: decoded frames and packets differ ($packets)"
  for s in v:0 a:0; do
    dts=$(ffprobe -v error -select_streams "$s" -show_entries packet=dts -of csv=p=0 "$f")
    [ -n "$dts" ] || fail "$f: no $s packets"
    [ "$(head -n 1 <<<"$dts")" = 0 ] || fail "$f: $s decode times start at $(head -n 1 <<<"$dts")"
    awk 'NR > 1 && $1 <= last { exit 1 } { last = $1 }' <<<"$dts" ||
      fail "$f: $s decode times do not rise: $(tr '\n' ' ' <<<"$dts" | head -c 400)"
  done
  duration=$(ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 "$f")
  awk -v d="$duration" -v lo="$lo" -v hi="$hi" -v p="$pre" -v g="$gop" \
    'BEGIN { exit !(d >= lo + p - 0.5 && d <= hi + p + g + 0.5) }' ||
    fail "$f lasts $duration s, want $lo to $hi s live and $pre to $((pre + gop)) s before"
  [ -z "${KEEP_WORK:-}" ] || cp "$f" "$work/"
  echo "ok: $(basename "$f"): $duration s, decode times from 0 and rising on both tracks"
}

# seen N TEXT SINCE: waits up to 15 s for the Nth line TEXT, logged after the time SINCE;
# then it was logged between $before (the last look without it) and $after. The log's
# own times are whole seconds, and on a loaded machine one look may take a second.
seen() {
  local deadline=$(($(date +%s) + 15)) t
  before=$3
  while t=$(now); ! count_is "$2" "$1"; do
    before=$t
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
  after=$(now)
}

# record N TRIGGER-ON TRIGGER-OFF: one event, its file judged
record() {
  local n=$1 on=$2 off=$3 start0 end0 start1 end1 file
  start0=$(now)
  $on
  seen "$n" 'Video write to' "$start0" || fail "no recording for event $n"
  start0=$before end0=$after
  sleep 1
  start1=$(now)
  $off
  seen "$n" 'Video save to' "$start1" || fail "recording $n not saved"
  start1=$before end1=$after
  file=$(tb_log daemon | grep -a 'Video save to' | sed -n "${n}p" | sed 's/.*Video save to //; s/ *$//')
  judge "$board$file" "$(awk -v a="$end0" -v b="$start1" 'BEGIN { printf "%.2f", (b - a) / 1e9 }')" \
    "$(awk -v a="$start0" -v b="$end1" 'BEGIN { printf "%.2f", (b - a) / 1e9 }')"
}

box_on() { md_scene "$board" on; }
box_off() { md_scene "$board" off; }
record 1 box_on box_off
gw_lost() { ip netns exec "$L" sysctl -qw net.ipv4.icmp_echo_ignore_all=1; }
gw_back() { ip netns exec "$L" sysctl -qw net.ipv4.icmp_echo_ignore_all=0; }
record 2 gw_lost gw_back

# The card fills up during an event: a sparse foreign file as large as the
# card leaves no room, so the event's file fails.
box_on
tb_wait 10 count_is 'Video write to' 3 || fail "no recording for event 3"
truncate -s 64M "$board/tmp/sd/full.bin"
card_failed() { count_is 'No space left on device' 1 || count_is "can't write video" 1; }
tb_wait 15 card_failed || fail "the full card did not fail the file"
box_off
tb_wait 15 count_is 'Video save to' 3 || fail "the failed recording did not end"
rm "$board/tmp/sd/full.bin"
record 4 box_on box_off

tb_stop "$tb_daemon_pid" || fail "daemon exit code $?"
[ "$(count 'Video write to')" = 4 ] || fail "$(count 'Video write to') recordings, want 4"
ls "$board/tmp/sd/rec" | grep -q '^temp-' && fail "a temporary copy is left: $(ls "$board/tmp/sd/rec")"
echo PASS
