# Waiting in test scripts. A wait that started a `sleep` and its check's processes every tenth of
# a second cost the test about a third of a core on this kind of virtual machine, for as long as
# it waited: on a loaded machine, the waits themselves took the CPU that the daemons needed.

# nap SECONDS: sleeps without starting a process (a read that times out on a pipe nobody writes).
nap() {
  [ -n "${nap_fd:-}" ] || exec {nap_fd}<> <(:)
  read -rt "$1" -u "$nap_fd" || true
}

# poll_until SECONDS COMMAND...: true once COMMAND succeeds, false after SECONDS of waiting (the
# time the checks take is not counted, so a loaded machine stretches the bound, never shortens
# it). It checks ten times a second for the first two seconds, then twice a second: what a test
# waits for longer than that arrives at most half a second late, and a long wait costs little.
# Its locals have names of their own: bash's locals are seen by the functions it calls, and a
# check that reads its caller's "n" would read the wait's instead.
poll_until() {
  local poll_left=$(($1 * 10)) poll_tries=0 poll_step
  shift
  until "$@"; do
    ((poll_left > 0)) || return 1
    poll_step=$((poll_tries < 20 ? 1 : 5))
    ((poll_step <= poll_left)) || poll_step=$poll_left
    nap "$((poll_step / 10)).$((poll_step % 10))"
    poll_left=$((poll_left - poll_step))
    poll_tries=$((poll_tries + 1))
  done
}
