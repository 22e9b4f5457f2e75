# Ports for the servers that shell tests start in this host's network namespace, as
# ReservePorts of test_port.h does for the GoogleTest programs and with the same locks: outside
# the kernel's ephemeral range, which any outgoing connection may take from under a test, and
# held for the life of the sourcing shell so that no other test picks them meanwhile. The
# processes this shell starts inherit the lock, so a port stays held while its server runs.

# reserve_port VAR [COUNT]: sets VAR to the first of COUNT consecutive ports (the first even)
# that nothing in this namespace uses, reserved for this shell; fails when none is found.
reserve_port() {
  local -n reserved_=$1
  local count=${2:-1} dir=/tmp/hovar-test-ports first=10000 last=65535 lo=32768 hi=60999
  local try base p fd fds usable
  read -r lo hi </proc/sys/net/ipv4/ip_local_port_range || true
  if ((lo - first >= 1000)); then
    last=$((lo - 1))
  elif ((last - hi >= 1000)); then
    first=$((hi + 1))
  fi
  [ -d "$dir" ] || { mkdir -p "$dir" && chmod 1777 "$dir"; } 2>/dev/null || true
  for ((try = 0; try < 1000; try++)); do
    base=$(((first + (RANDOM * 32768 + RANDOM) % (last - count - first)) & ~1))
    fds=()
    usable=1
    for ((p = base; p < base + count; p++)); do
      # Created only when missing: the kernel refuses O_CREAT on another user's file in a
      # sticky folder, even to root.
      [ -e "$dir/$p" ] || : >>"$dir/$p" 2>/dev/null || true
      # Braced: on exec itself, "2>/dev/null" would stay on for the rest of the shell.
      if ! { exec {fd}<"$dir/$p"; } 2>/dev/null; then usable=0 && break; fi
      fds+=("$fd")
      # Any socket on the port (TCP or UDP, listening or connected) but one in TIME_WAIT.
      if ! flock -n "$fd" || [ -n "$(ss -Htuan "sport = :$p" | grep -v TIME-WAIT)" ]; then
        usable=0 && break
      fi
    done
    if [ "$usable" = 1 ]; then
      reserved_=$base
      return 0
    fi
    for fd in "${fds[@]}"; do exec {fd}<&-; done
  done
  echo "reserve_port: no free port between $first and $last" >&2
  return 1
}
