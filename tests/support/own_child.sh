# own_child PID: whether PID is still a child of this shell. A child that has ended is reaped by
# bash at once and its PID may already belong to another test's process (PIDs wrap quickly on a
# busy machine), so cleanups signal a recorded PID only while it is still ours.
own_child() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  set -- $stat
  [ "$2" = "$$" ]
}

# signal_child SIG PID...: sends SIG to each PID that is still a child of this shell; never fails.
signal_child() {
  local sig=$1 p
  shift
  for p in "$@"; do
    ! own_child "$p" || kill -"$sig" "$p" 2>/dev/null || true
  done
}
