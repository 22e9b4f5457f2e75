# The network test bed, sourced by end-to-end scripts that need a LAN:
#
#   camera namespace $C   eth0 (MAC $tb_mac), left down and unaddressed: the
#                         daemon or console run there addresses it itself
#   LAN namespace $L      lan0, 10.77.0.1/24 and 192.168.1.2/24 (the DHCP
#                         fallback's gateway), the peers' side
#
# Names are made per run, nothing has a route out, and on exit everything
# started here is stopped by its PID and everything made here is removed
# (the work folder too, unless KEEP_WORK is set).
#
# Usage (the script sets fail() or takes the one below):
#   source "$HOVAR_SOURCE_DIR/tests/support/net_testbed.sh"
#   tb_init                          namespaces, $work, cleanup on exit
#   board=$(tb_board cam)            a sandbox board under $work
#   tb_config "$board" '{"network": {...}}'   keys merged over the factory sections
#   tb_console "$board" network      hovar-console in $C; then:
#   tb_cmd 'call net getInfo'        prints the console's answer line
#   tb_wait_line 'event gw true' 15  waits for a line of the console's output
#   tb_console_close                 ends the console (end of input), waits for it
#   tb_daemon "$board"               the whole daemon in $C ($tb_daemon_pid);
#                                    output in $work/daemon.log
#   tb_peer NAME CMD...              a peer in $L, output in $work/NAME.log
#   tb_spawn NS NAME CMD...          the same in any namespace ($C for a listener)
#   tb_stop PID                      SIGTERM, wait (a peer or the daemon)
#   tb_hosts NAME ADDR               a name for $C's resolver (/etc/netns/$C/hosts)
#   tb_wait SECONDS CMD...           true once CMD succeeds
#   tb_log [console|daemon], tb_log_has TEXT [console|daemon]   the log without colours
set -euo pipefail

src=${HOVAR_SOURCE_DIR:?}
bin=${HOVAR_BINARY_DIR:?}
py=/usr/bin/python3

tb_mac=02:48:56:00:00:01
tb_lan_ip=10.77.0.1
tb_fallback_gw=192.168.1.2

declare -F fail >/dev/null || fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# shellcheck source=own_child.sh
. "${HOVAR_SOURCE_DIR:?}/tests/support/own_child.sh"
# shellcheck source=poll.sh
. "${HOVAR_SOURCE_DIR:?}/tests/support/poll.sh"
tb_pids=()
tb_made_ns=()
tb_console_pid=
tb_console_fd=

tb_cleanup() {
  local p
  [ -n "$tb_console_fd" ] && eval "exec $tb_console_fd>&-" 2>/dev/null || true
  for p in "${tb_pids[@]}"; do own_child "$p" && kill -TERM "$p" 2>/dev/null || true; done
  for _ in $(seq 30); do
    local alive=0
    for p in "${tb_pids[@]}"; do own_child "$p" && alive=1; done
    [ "$alive" = 0 ] && break
    nap 0.1
  done
  for p in "${tb_pids[@]}"; do own_child "$p" && kill -KILL "$p" 2>/dev/null || true; done
  for p in "${tb_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  local ns
  for ns in "${tb_made_ns[@]}"; do
    # Whatever still runs there was started by this run's processes.
    for p in $(ip netns pids "$ns" 2>/dev/null || true); do kill -KILL "$p" 2>/dev/null || true; done
    ip netns delete "$ns" 2>/dev/null || true
  done
  [ -n "${C:-}" ] && rm -rf "/etc/netns/$C"
  if [ -n "${work:-}" ] && [ -z "${KEEP_WORK:-}" ]; then rm -rf "$work"; fi
  return 0
}

tb_wait() { # tb_wait SECONDS COMMAND...: true once COMMAND succeeds
  poll_until "$@"
}

tb_init() {
  [ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for network namespaces"; exit 77; }
  local tag=$$
  C=hvcam$tag
  L=hvlan$tag
  work=$(mktemp -d /tmp/hovar-net-XXXXXX)
  trap tb_cleanup EXIT
  trap 'exit 143' TERM INT
  # Namespaces of a run that was killed outright (its shell is gone) go first.
  local ns owner
  for ns in $(ip netns list | awk '{print $1}' | grep -E '^hv(cam|lan)[0-9]+$' || true); do
    owner=${ns#hv???}
    if ! kill -0 "$owner" 2>/dev/null && [ -z "$(ip netns pids "$ns" 2>/dev/null)" ]; then
      ip netns delete "$ns" 2>/dev/null || true
      rm -rf "/etc/netns/$ns"
    fi
  done
  ip netns add "$C"
  tb_made_ns+=("$C")
  ip netns add "$L"
  tb_made_ns+=("$L")
  ip -n "$C" link add eth0 type veth peer name lan0 netns "$L"
  ip -n "$C" link set dev eth0 address "$tb_mac"
  ip -n "$L" link set dev lo up
  ip -n "$L" addr add "$tb_lan_ip/24" dev lan0
  ip -n "$L" addr add "$tb_fallback_gw/24" dev lan0
  ip -n "$L" link set dev lan0 up
}

tb_board() { # tb_board NAME: makes $work/NAME and prints its path
  local board=$work/$1
  "$bin/sim/board/hovar-board" --env "ethaddr=$tb_mac" "$board" >/dev/null
  echo "$board"
}

# The store changes only keys a section has, so each section given starts
# from the factory's, then the user's, then the keys given.
tb_config() { # tb_config BOARD JSON: sections merged into the board's user config (arrays replace)
  local cfg=$1/user_data/config.json
  [ -s "$cfg" ] || echo '{}' >"$cfg"
  jq --argjson add "$2" --slurpfile f "$1/zorva/config.json" \
    'reduce ($add | keys[]) as $k (.; .[$k] = (if ($add[$k] | type) == "object"
       then (($f[0][$k] // {}) * (.[$k] // {}) * $add[$k]) else $add[$k] end))' \
    "$cfg" >"$cfg.new"
  chmod 600 "$cfg.new"
  mv "$cfg.new" "$cfg"
}

# Runs PROGRAM ARGS in $C on BOARD with nothing of our environment but the
# board root (and no PATH, as on the device). TB_WRAP, when set, is a command
# put between the namespace and the program (such as "unshare --pid --fork --mount-proc").
tb_in_camera() {
  local board=$1
  shift
  if [ -n "$tb_console_fd" ]; then eval "exec $tb_console_fd>&-"; fi
  cd "$board"
  # shellcheck disable=SC2086
  exec ip netns exec "$C" ${TB_WRAP:-} env -i HOVAR_ROOT="$board" "$@"
}

tb_console() { # tb_console BOARD SERVICE...: the console on BOARD with SERVICEs
  local board=$1
  shift
  mkfifo "$work/console.in"
  : >"$work/console.out"
  (tb_in_camera "$board" "$bin/tools/hovar-console" "$@" <"$work/console.in" \
    >"$work/console.out" 2>"$work/console.log") &
  tb_console_pid=$!
  tb_pids+=("$tb_console_pid")
  exec {tb_console_fd}>"$work/console.in"
  }

# Answer lines are every output line that is not an event.
tb_answer_count() { grep -cv '^event ' "$work/console.out" || true; }

tb_cmd() { # tb_cmd LINE: sends LINE to the console, prints its answer line
  # Counted afresh each time: callers run this in a subshell, $(tb_cmd ...).
  local want=$(($(tb_answer_count) + 1))
  echo "$1" >&"$tb_console_fd"
  tb_wait 20 bash -c "[ \$(grep -cv '^event ' '$work/console.out' || true) -ge $want ]" ||
    fail "no answer to '$1' (console log: $(tail -5 "$work/console.log"))"
  grep -v '^event ' "$work/console.out" | sed -n "${want}p"
}

tb_wait_line() { # tb_wait_line LINE SECONDS: waits for LINE in the console's output
  tb_wait "$2" grep -qxF -- "$1" "$work/console.out"
}

tb_console_close() {
  eval "exec $tb_console_fd>&-"
  tb_console_fd=
  tb_wait 15 bash -c "! kill -0 $tb_console_pid 2>/dev/null" || fail "the console did not end with its input"
  local rc=0
  wait "$tb_console_pid" || rc=$?
  rm -f "$work/console.in"
  return $rc
}

tb_daemon() { # tb_daemon BOARD: the whole daemon in $C
  (tb_in_camera "$1" "$bin/src/hovar" >"$work/daemon.log" 2>&1) &
  tb_daemon_pid=$!
  tb_pids+=("$tb_daemon_pid")
}

tb_spawn() { # tb_spawn NS NAME COMMAND...: COMMAND in namespace NS; its PID in $tb_spawn_pid
  local ns=$1 name=$2
  shift 2
  (
    # The console's input must end when we close it, not when this ends.
    if [ -n "$tb_console_fd" ]; then eval "exec $tb_console_fd>&-"; fi
    exec ip netns exec "$ns" "$@" >"$work/$name.log" 2>&1
  ) &
  tb_spawn_pid=$!
  tb_pids+=("$tb_spawn_pid")
}

tb_peer() { # tb_peer NAME COMMAND...: a peer in $L; its PID in $tb_peer_pid
  tb_spawn "$L" "$@"
  tb_peer_pid=$tb_spawn_pid
}

tb_web_login() { # tb_web_login CAM PASSWORD: the administrator's Digest login from $L; its nonce in $nonce
  local login
  login=$(ip netns exec "$L" "$py" "$src/src/services/httpd/testdata/digest_login.py" \
    "http://$1/get_user_info" admin "$2")
  [ "$(sed -n 1p <<<"$login")" = 200 ] || fail "login: $login"
  nonce=$(sed -n 2p <<<"$login")
}

tb_stop() { # tb_stop PID: SIGTERM and wait; its exit code
  ! own_child "$1" || kill -TERM "$1" 2>/dev/null || true
  local rc=0
  wait "$1" 2>/dev/null || rc=$?
  return $rc
}

tb_hosts() { # tb_hosts NAME ADDR: resolvable inside $C
  mkdir -p "/etc/netns/$C"
  echo "$2 $1" >>"/etc/netns/$C/hosts"
}

# The log of the console or daemon without colours.
tb_log() { sed 's/\x1b\[[0-9;]*m//g' "$work/${1:-console}.log"; }

# tb_log_has TEXT [console|daemon]: a fixed text in the log. (Not tb_log | grep -q:
# under pipefail a grep that ends early fails the pipe.)
tb_log_has() { grep -qF -- "$1" <(tb_log "${2:-console}"); }
