#!/usr/bin/env bash
# usage: ctest.sh BUILD_DIR [CTEST_ARG...]
# Runs the tests of one build folder and then names every test that skipped itself, and why.
set -uo pipefail
dir=${1:?usage: ctest.sh BUILD_DIR [CTEST_ARG...]}
shift
mkdir -p "$dir/Testing"
rm -f "$dir/Testing/skipped.txt"
rc=0
(cd "$dir" && ctest --output-on-failure "$@") || rc=$?
if [ -s "$dir/Testing/skipped.txt" ]; then
  echo "Skipped here (under CI each of these fails):"
  sed 's/^/  /' "$dir/Testing/skipped.txt"
fi
exit "$rc"
