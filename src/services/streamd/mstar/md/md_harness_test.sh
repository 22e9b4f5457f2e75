#!/bin/bash
# Motion events as a subscriber sees them, on a sandbox board with the box of
# the simulated scene moving from 2 s: one true within 2 to 3.5 s and the
# false once the 3 s hold has passed; across a full pipeline restart a false
# at the restart and a true again after it, without a new subscription.
set -euo pipefail

bin="${HOVAR_BINARY_DIR:?}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() {  # SCENARIO
  "$bin/sim/board/hovar-board" "$work/board-$1" >/dev/null
  HOVAR_ROOT="$work/board-$1" "$bin/src/services/streamd/md-harness" --scenario "$1" \
    >"$work/$1.out" 2>"$work/$1.log" || { cat "$work/$1.log"; exit 1; }
  cat "$work/$1.out"
}

run hold
run restart

/usr/bin/python3 - "$work/hold.out" "$work/restart.out" <<'PY'
import sys

def read(path):
    events, marks = [], {}
    for line in open(path):
        kind, t, *rest = line.split()
        if kind == "event":
            events.append((float(t), rest[0] == "true"))
        elif kind in ("restart", "box-off"):
            marks[kind] = float(t)
    return events, marks

fail = False
def check(ok, what):
    global fail
    print(("ok   " if ok else "FAIL ") + what)
    fail = fail or not ok

# A loaded machine can starve the stand-in detector: a hold then counts from its last result,
# which is never before the true, and never ends later than the hold after the box stopped.
events, marks = read(sys.argv[1])
states = [s for _, s in events]
check(states == [True, False], f"hold: true then false, got {events}")
if states == [True, False]:
    off = marks["box-off"]
    check(2 <= events[0][0] <= 3.5, f"hold: true at {events[0][0]} s, within 2 to 3.5 s")
    check(events[0][0] + 2.8 <= events[1][0] <= off + 4,
          f"hold: false at {events[1][0]} s, the 3 s hold after the box stopped ({off} s)")

events, marks = read(sys.argv[2])
states = [s for _, s in events]
check(states == [True, False, True, False], f"restart: true, false, true, false, got {events}")
if states == [True, False, True, False] and "restart" in marks:
    restart, off = marks["restart"], marks["box-off"]
    check(2 <= events[0][0] <= 3.5, f"restart: true at {events[0][0]} s, within 2 to 3.5 s")
    check(restart <= events[1][0] <= restart + 1, f"restart: false at {events[1][0]} s, at the restart ({restart} s)")
    # The box stops once that true came, at 9 s or at once when it came later: the same
    # hundredth of a second on a loaded machine.
    check(events[1][0] < events[2][0] <= off, f"restart: true again at {events[2][0]} s, before the box stopped ({off} s)")
    check(events[2][0] + 2.8 <= events[3][0] <= off + 4,
          f"restart: final false at {events[3][0]} s, the 3 s hold after the box stopped ({off} s)")
sys.exit(1 if fail else 0)
PY
