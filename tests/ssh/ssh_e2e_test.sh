#!/usr/bin/env bash
# The SSH service end to end, in a network namespace of its own, judged by
# OpenSSH (ssh, sshpass, ssh-keyscan), openssl and paramiko:
#  - the daemon on a sandbox board: host key file and its public half, exec
#    with output and exit status, confined to the board, a shell on a terminal that goes when its
#    channel closes, refused passwords, refused forwarding, idle connections,
#    a flood of silent connections beside real logins, the sixth password
#    try of a guesser refused unchecked, 100 logins without leaks, a running
#    command killed at stop, the same key after a restart;
#  - the test bed: an operator refused, the port changed through the
#    configuration store, a port out of range refused.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for network namespaces"; exit 77; }
for tool in ssh sshpass ssh-keyscan openssl ip; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing: run scripts/install-deps" >&2; exit 1; }
done

bin=${HOVAR_BINARY_DIR:?}
. "${HOVAR_SOURCE_DIR:?}/tests/support/own_child.sh"
py=/usr/bin/python3
client=$(dirname "$0")/ssh_client.py
testbed=$bin/src/services/ssh/e2e/ssh_testbed
work=$(mktemp -d /tmp/hovar-ssh-XXXXXX)
ns=hovar-ssh-$$
pid=
bed=
flood=
cleanup() {
  local p
  signal_child KILL $pid $bed ${flood:-}
  p=$(ip netns pids "$ns" 2>/dev/null || true)
  [ -z "$p" ] || kill -KILL $p 2>/dev/null || true
  ip netns delete "$ns" 2>/dev/null || true
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

log=$work/daemon.log
fail() {
  echo "FAIL: $*" >&2
  [ ! -f "$log" ] || { echo "--- log of the SSH service (last lines)" >&2; grep -a "ssh_\|SSH" "$log" | tail -30 >&2; }
  exit 1
}
in_ns() { ip netns exec "$ns" "$@"; }
# ssh takes the first value given for an option: the log level comes last.
base_opts=(-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o ConnectTimeout=10)
ssh_opts=("${base_opts[@]}" -o LogLevel=ERROR)
host=127.0.0.1

ip netns add "$ns"
ip -n "$ns" link set lo up

wait_listening() { # port [absent]
  local i
  for i in $(seq 100); do
    if in_ns ss -Hltn "sport = :$1" | grep -q .; then [ -z "${2:-}" ] && return 0; else [ -n "${2:-}" ] && return 0; fi
    sleep 0.05
  done
  fail "port $1 ${2:+still }listening: wrong state"
}

start_daemon() {
  (cd "$board" && exec ip netns exec "$ns" env -i HOVAR_ROOT="$board" PATH=/usr/bin:/bin "$bin/src/hovar" >>"$log" 2>&1) &
  pid=$!
  wait_listening 22
}

stop_daemon() {
  signal_child TERM "$pid"
  wait "$pid" || fail "the daemon exited with $?"
  pid=
}

board=$work/board
"$bin/sim/board/hovar-board" "$board" >/dev/null
pw=$(head -n 1 "$board/run/admin-password")
start_daemon
hovar_pid=$pid

# The host key: PKCS #8, owner-only, and the key the server shows.
key=$board/user_data/ssh_server.crt
[ "$(head -n 1 "$key")" = "-----BEGIN PRIVATE KEY-----" ] || fail "key file: $(head -n 1 "$key")"
[ "$(stat -c %a "$key")" = 600 ] || fail "key file mode $(stat -c %a "$key")"
shown_key() { in_ns ssh-keyscan -t ed25519 "$host" 2>/dev/null | awk '{print $3}' | base64 -d | tail -c 32 | od -An -tx1 | tr -d ' \n'; }
file_key=$(openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \n')
[ -n "$file_key" ] && [ "$(shown_key)" = "$file_key" ] || fail "ssh-keyscan shows $(shown_key), the file holds $file_key"

# OpenSSH: a command, and the identification.
out=$(in_ns sshpass -p "$pw" ssh "${ssh_opts[@]}" "admin@$host" 'echo hi') || fail "ssh exec: $out"
[ "$out" = hi ] || fail "ssh exec printed: $out"
out=$(in_ns sshpass -p "$pw" ssh -v "${ssh_opts[@]}" "admin@$host" true 2>&1) || fail "ssh -v: $out"
grep -q "remote software version ZORVA" <<<"$out" || fail "no ZORVA identification: $out"

# OpenSSH: a failing command's output, error output and exit code reach the client.
rc=0
in_ns sshpass -p "$pw" ssh "${ssh_opts[@]}" "admin@$host" 'echo out; echo err >&2; exit 3' \
  >"$work/out" 2>"$work/err" || rc=$?
[ "$rc" = 3 ] && [ "$(cat "$work/out")" = out ] && [ "$(cat "$work/err")" = err ] ||
  fail "ssh exec of a failing command: exit $rc, out '$(cat "$work/out")', err '$(cat "$work/err")'"

# Commands and shells run confined to the board: its folder is their "/", not the machine's.
out=$(in_ns sshpass -p "$pw" ssh "${ssh_opts[@]}" "admin@$host" 'ls /; id -u') || fail "ls /: $out"
[ "$out" = "$(ls -1 "$board"; echo 0)" ] || fail "ls / over ssh shows: $(tr '\n' ' ' <<<"$out")"

# paramiko: output, error output and exit status of a command.
out=$(in_ns "$py" "$client" exec "$host" 22 admin "$pw" 'echo out; echo err >&2; exit 3') || fail "paramiko exec: $out"
[ "$out" = '{"out": "out\n", "err": "err\n", "status": 3}' ] || fail "paramiko exec: $out"

# A connection holds at most ten session channels.
out=$(in_ns "$py" "$client" sessions "$host" 22 admin "$pw") || fail "session channels: $out"

# A shell on a terminal with TERM=xterm; once its channel closes, it goes.
out=$(in_ns "$py" "$client" shell "$host" 22 admin "$pw") || fail "paramiko shell: $out"
grep -qE '^/dev/pts/[0-9]+$' <<<"$(sed -n 1p <<<"$out")" || fail "shell tty: $out"
[ "$(sed -n 2p <<<"$out")" = xterm ] || fail "shell TERM: $out"
for i in $(seq 30); do
  shells=$(ps -o comm= --ppid "$hovar_pid" | grep -cx sh || true)
  [ "$shells" = 0 ] && break
  sleep 0.1
done
[ "$shells" = 0 ] || fail "a shell is still a child of the daemon 3 s after its channel closed"

# A wrong password costs 3 s and is logged with the offered name.
out=$(in_ns "$py" "$client" login "$host" 22 admin "wrong$pw")
[[ $out == refused* ]] && awk '{exit !($2 >= 3.0)}' <<<"$out" || fail "wrong password: $out"
grep -q "auth failed for user admin" "$log" || fail "no 'auth failed for user admin' in the log"

# Forwarding: local forwarding is refused per channel, remote forwarding outright.
in_ns sshpass -p "$pw" ssh "${base_opts[@]}" -N -L "$host:7000:$host:22" "admin@$host" 2>"$work/fwd" &
fwd=$!
for i in $(seq 100); do in_ns ss -Hltn "sport = :7000" | grep -q . && break; sleep 0.05; done
out=$(in_ns "$py" -c "import socket; s=socket.create_connection(('$host', 7000)); print(repr(s.recv(64)))")
[ "$out" = "b''" ] || fail "a forwarded connection got: $out"
sleep 0.3
signal_child TERM "$fwd"
wait "$fwd" 2>/dev/null || true
grep -q "open failed" "$work/fwd" || fail "the client saw no refusal: $(cat "$work/fwd")"
grep -q "unknown channel type: direct-tcpip" "$log" || fail "no 'unknown channel type: direct-tcpip' in the log"
out=$(in_ns timeout 20 sshpass -p "$pw" ssh "${ssh_opts[@]}" -N -o ExitOnForwardFailure=yes -R "$host:7001:$host:22" "admin@$host" 2>&1) &&
  fail "remote forwarding was accepted"
grep -q "remote port forwarding failed" <<<"$out" || fail "remote forwarding: $out"

# Idle connections do not keep a login out; the eleventh waiting one is closed.
out=$(in_ns "$py" "$client" crowd "$host" 22 admin "$pw") || fail "idle connections: $out"

# An address that keeps ten silent connections open: the newest push out the oldest, never a
# login under way from the same address.
ip netns exec "$ns" "$py" -u "$client" flood "$host" 22 10 >"$work/flood" &
flood=$!
for i in $(seq 200); do grep -q ready "$work/flood" && break; sleep 0.05; done
grep -q ready "$work/flood" || fail "the flood did not start"
ok=0
for i in $(seq 10); do
  in_ns sshpass -p "$pw" ssh "${ssh_opts[@]}" "admin@$host" true 2>>"$work/flood-logins" && ok=$((ok + 1)) ||
    echo "login $i: exit $?" >>"$work/flood-logins"
done
signal_child TERM "$flood"
wait "$flood" 2>/dev/null || true
[ "$ok" = 10 ] || fail "$ok of 10 logins beside a flood of silent connections: $(tail -3 "$work/flood-logins")"

# Five wrong passwords within a minute: the sixth try of that address is refused unchecked,
# even with the right password, however slowly it comes; another address still logs in.
guesser=(-o BindAddress=127.0.0.5 -o PreferredAuthentications=password -o NumberOfPasswordPrompts=1)
for i in $(seq 5); do
  in_ns sshpass -p "wrong$i" ssh "${ssh_opts[@]}" "${guesser[@]}" "admin@$host" true 2>/dev/null &&
    fail "wrong password $i was accepted"
done
in_ns sshpass -p "$pw" ssh "${ssh_opts[@]}" "${guesser[@]}" "admin@$host" true 2>/dev/null &&
  fail "the sixth try within a minute was checked"
out=$(in_ns sshpass -p "$pw" ssh "${ssh_opts[@]}" "admin@$host" 'echo in') || fail "another address: $out"

# 100 logins leave threads and descriptors as they were.
counts() { echo "$(ls "/proc/$hovar_pid/task" | wc -l) $(ls "/proc/$hovar_pid/fd" | wc -l)"; }
for i in $(seq 50); do # the crowd's connections end first
  before=$(counts)
  sleep 0.1
  [ "$before" = "$(counts)" ] && break
done
out=$(in_ns "$py" "$client" logins "$host" 22 admin "$pw" 100) || fail "100 logins: $out"
for i in $(seq 50); do [ "$(counts)" = "$before" ] && break; sleep 0.1; done
[ "$(counts)" = "$before" ] || fail "threads and descriptors were $before, after 100 logins $(counts)"

# Stopping the daemon kills a running command; a restart keeps the key.
sleepers() { # the processes "sleep 100" in the namespace
  local p
  for p in $(ip netns pids "$ns"); do
    [ "$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)" = "sleep 100 " ] && echo "$p"
  done
  return 0
}
in_ns sshpass -p "$pw" ssh "${ssh_opts[@]}" "admin@$host" 'sleep 100' >/dev/null 2>&1 &
sleeper_client=$!
for i in $(seq 100); do [ -n "$(sleepers)" ] && break; sleep 0.05; done
[ -n "$(sleepers)" ] || fail "the command did not start"
stop_daemon
for i in $(seq 20); do [ -z "$(sleepers)" ] && break; sleep 0.05; done
[ -z "$(sleepers)" ] || fail "'sleep 100' outlived the daemon's stop"
wait "$sleeper_client" 2>/dev/null || true
start_daemon
[ "$(shown_key)" = "$file_key" ] || fail "the key changed across a restart"
stop_daemon

# The test bed on the same board: operators are refused, the port moves.
mkfifo "$work/in"
(cd "$board" && exec ip netns exec "$ns" env -i HOVAR_ROOT="$board" PATH=/usr/bin:/bin "$testbed" \
  <"$work/in" >>"$log" 2>"$work/answers") &
bed=$!
exec 3>"$work/in"
wait_listening 22
answers=0
ask() { # sends one command; its answer goes to $reply
  echo "$1" >&3
  answers=$((answers + 1))
  local i
  for i in $(seq 500); do
    [ "$(wc -l <"$work/answers")" -ge "$answers" ] && break
    sleep 0.02
  done
  reply=$(sed -n "${answers}p" "$work/answers")
}
ask "adduser op oppw operator"
[ "$reply" = ok ] || fail "adding an operator: $reply"
out=$(in_ns "$py" "$client" login "$host" 22 op oppw)
[[ $out == refused* ]] || fail "an operator logged in: $out"
grep -q "auth failed for user op" "$log" || fail "no 'auth failed for user op' in the log"

start=$(date +%s%N)
ask '{"ssh": {"enabled": true, "port": 2222}}'
took=$((($(date +%s%N) - start) / 1000000))
[ "$reply" = ok ] || fail "port change: $reply"
# A handler that waited for the new server would never return (it runs until
# stopped); the bound leaves room for the store's flush on a busy machine.
[ "$took" -lt 3000 ] || fail "the port change took $took ms"
wait_listening 2222
wait_listening 22 absent
out=$(in_ns sshpass -p "$pw" ssh "${ssh_opts[@]}" -p 2222 "admin@$host" 'echo moved') || fail "port 2222: $out"
[ "$out" = moved ] || fail "port 2222 printed: $out"
in_ns ssh "${ssh_opts[@]}" -o BatchMode=yes -p 22 "admin@$host" true 2>"$work/refused" && fail "port 22 still accepts"
grep -q "Connection refused" "$work/refused" || fail "port 22: $(cat "$work/refused")"
ask '{"ssh": {"port": 0}}'
[ "$reply" = "error: SSH port must be in range 1..65535" ] || fail "port 0: $reply"
wait_listening 2222
exec 3>&-
wait "$bed" || fail "the test bed exited with $?"
bed=
echo "ssh e2e test passed"
