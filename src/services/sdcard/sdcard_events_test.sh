#!/usr/bin/env bash
# The memory-card service alone (sdcard-harness) on a sandbox board in a
# network namespace of its own: kernel card events sent as the kernel sends
# them (tools/sd-card, tools/uevent.py), mounting, the store's start and stop,
# formatting through the bus judged by fsck.fat and blkid, CPU use and threads.
set -euo pipefail

bin=${HOVAR_BINARY_DIR:?}
src=${HOVAR_SOURCE_DIR:?}
[ "$(id -u)" = 0 ] || { echo "skipped: needs root for a network namespace"; exit 77; }
for tool in sfdisk mkfs.fat fsck.fat blkid jq; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done

. "$src/src/services/sdcard/sdcard_test_lib.sh"

card() { "$src/tools/sd-card" "$1" --board "$board" --ns "$ns" "${@:2}"; }
uevent() { ip netns exec "$ns" /usr/bin/python3 "$src/tools/uevent.py" "$@"; }
devpath=/devices/platform/soc/1f282000.sdmmc/mmc_host/mmc0/mmc0:0001/block/mmcblk0
# Evaluated at every try of wait_for, not once when it is called.
count_is() { [ "$(count "$1")" = "$2" ]; }
mounted() { grep -q ' on /tmp/sd ' "$board/run/card.mount" 2>/dev/null; }
answers() { grep -ac '^\(answer\|error\|set\) ' "$work/out" || true; }
answers_above() { [ "$(answers)" -gt "$1" ]; }
answer() { # answer LINE: sends a command and prints its answer line
  local before
  before=$(answers)
  echo "$1" >&3
  wait_for 60 answers_above "$before" || fail "no answer to $1"
  grep -a '^\(answer\|error\|set\) ' "$work/out" | tail -n 1
}
fsck_card() {
  dd if="$board/dev/mmcblk0" of="$work/part.img" bs=1M skip=1 status=none
  fsck.fat -n "$work/part.img" >"$work/fsck.out" 2>&1 || { cat "$work/fsck.out" >&2; return 1; }
}

board=$(new_board board)
# A schedule stored before the checker refused it must not keep the removal from
# switching recording off.
jq -n --slurpfile f "$board/zorva/config.json" '{sdcard: ($f[0].sdcard + {store_enable: true, jobs: "every hour"})}' \
  >"$board/user_data/config.json"
mkfifo "$work/in"
(cd "$board" && exec ip netns exec "$ns" env -i HOVAR_ROOT="$board" PATH=/usr/bin:/bin \
   "$bin/src/services/sdcard/sdcard-harness" <"$work/in" >"$work/out" 2>&1) &
pid=$!
exec 3>"$work/in"
wait_for 10 log_has "starting SD card service" || fail "service did not start"
wait_for 30 test -n "$(ls /proc/$pid/task 2>/dev/null)" || fail "no harness"
sleep 0.5 # the event socket is bound just after the start line

# --- insertion: mounted once, the store started once though asked twice -------------------
card insert
wait_for 10 log_has "SD card inserted" || fail "no insertion"
wait_for 10 mounted || fail "card not mounted"
sleep 1
[ "$(count 'SD card mounted')" = 1 ] || fail "mounted $(count 'SD card mounted') times"
[ "$(count 'Check DB complete')" = 1 ] || fail "store started $(count 'Check DB complete') times"
[ "$(grep -c '^mount ' "$board/run/card.trace")" = 1 ] || fail "mount calls: $(grep '^mount ' "$board/run/card.trace")"
[ "$(answer 'call sdcard format b:false')" = 'answer {"status":"FORMATTED"}' ] || fail "status of a mounted card"

# --- events that change nothing ----------------------------------------------------------
lines=$(grep -avc '^env=' "$work/out")
uevent remove "$devpath/mmcblk0p1"
uevent add "$devpath" --libudev
uevent change "$devpath"
uevent add "$devpath" --subsystem net
sleep 1
[ "$(grep -avc '^env=' "$work/out")" = "$lines" ] || fail "an ignored event was acted on"
mounted || fail "unmounted by an ignored event"

# --- removal: store stopped, unmounted, recording switched off -----------------------------
card remove
wait_for 10 log_has "SD card removed" || fail "no removal"
wait_for 10 bash -c "! grep -q ' on /tmp/sd ' '$board/run/card.mount'" || fail "still mounted"
store_off() { [ "$(jq .sdcard.store_enable "$board/user_data/config.json")" = false ]; }
wait_for 10 store_off ||
  fail "store_enable: $(jq .sdcard.store_enable "$board/user_data/config.json")"
wait_for 10 count_is 'starting SD card service' 2 || fail "no restart after the change"
sleep 0.5

# --- the next card is mounted, the store stays off -----------------------------------------
card insert
wait_for 10 count_is 'SD card mounted' 2 || fail "second card not mounted"
sleep 1
[ "$(count 'Check DB complete')" = 1 ] || fail "store started without store_enable"
card remove
wait_for 10 count_is 'SD card removed' 2 || fail "no second removal"
sleep 0.5 # recording is off already: the section stays as it is, no restart

# --- a partition without a file system -----------------------------------------------------
card insert --partitioned
wait_for 10 log_has "failed to mount SD card (SDPARTITION): not support" || fail "unformatted card"
[ "$(answer 'call sdcard format b:false')" = 'answer {"status":"NOT FORMATTED"}' ] || fail "status"
[ "$(answer 'call sdcard format')" = 'error not all arguments' ] || fail "no argument"
[ "$(answer 'call sdcard format i:1')" = 'error incorrect data type' ] || fail "integer argument"

# --- format held after the re-read: the partition event waits for it -----------------------
touch "$board/run/card.hold"
echo 'call sdcard format b:true' >&3
wait_for 10 grep -q '^rereadpt' "$board/run/card.trace" || fail "no re-read"
uevent add "$devpath/mmcblk0p1"
sleep 1.5
[ "$(count 'SD card mounted')" = 2 ] || fail "mounted in the middle of the format"
rm "$board/run/card.hold"
wait_for 20 log_has "SD card format complete" || fail "format did not end"
wait_for 10 count_is 'SD card mounted' 3 || fail "not mounted after the format"
done_line=$(log_text | grep -an 'SD card format complete' | cut -d: -f1)
mount_line=$(log_text | grep -an 'SD card mounted' | tail -n 1 | cut -d: -f1)
[ "$mount_line" -gt "$done_line" ] || fail "mounted before the format ended"
grep -aq '^answer {"status":"FORMATTED"}' "$work/out" || fail "format answer"
fsck_card || fail "fsck.fat after the bus format"
[ "$(blkid -p -O 1048576 -s LABEL -o value "$board/dev/mmcblk0")" = videoArchiv ] || fail "label"
[ "$(blkid -p -O 1048576 -s VERSION -o value "$board/dev/mmcblk0")" = FAT32 ] || fail "version"

# --- idle CPU and one fetcher after many restarts ------------------------------------------
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
t0=$(ticks)
sleep 10
used=$(( $(ticks) - t0 ))
hz=$(getconf CLK_TCK)
[ "$used" -lt $(( hz / 5 )) ] || fail "idle for 10 s used $used ticks of $hz per second"
section=$(jq -c .sdcard "$board/user_data/config.json")
for i in $(seq 20); do
  answer "set {\"sdcard\": $(jq -c ".jobs = \"$i * * * *\"" <<<"$section")}" >/dev/null
done
fetchers() { grep -l '^sd-uevent$' /proc/$pid/task/*/comm 2>/dev/null | wc -l; }
one_fetcher() { [ "$(fetchers)" = 1 ]; }
wait_for 10 one_fetcher || fail "$(fetchers) fetcher threads after 20 changes"
sleep 1
[ "$(fetchers)" = 1 ] || fail "$(fetchers) fetcher threads"

exec 3>&-
wait "$pid" || fail "harness exit code $?"
pid=
echo "PASS"
