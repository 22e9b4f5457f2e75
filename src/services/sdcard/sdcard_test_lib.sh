# Set-up shared by the memory-card end-to-end tests, sourced after the
# script has set bin and src: a scratch folder ($work), a network namespace
# of the test's own ($ns) that cleanup removes with whatever still runs as
# $pid and the PIDs in peers, fail(), the daemon helpers and count(). Needs root.

# shellcheck source=../../../tests/support/own_child.sh
. "$src/tests/support/own_child.sh"
work=$(mktemp -d /tmp/hovar-sdcard-XXXXXX)
ns=hovar-sd-$$
pid=
peers=()
cleanup() {
  { exec 3>&-; } 2>/dev/null || true
  local p
  signal_child KILL "${peers[@]}"
  for p in "${peers[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -z "$pid" ] || signal_child KILL "$pid"
  [ -z "$pid" ] || wait "$pid" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up

fail() {
  echo "FAIL: $*" >&2
  [ ! -f "$work/out" ] || log_text | grep -av '^env=' | tail -30 >&2
  exit 1
}
. "$src/tests/support/daemon_ns.sh"

# How many log lines hold the text.
count() { log_text | grep -acF -- "$1" || true; }
