#!/usr/bin/env bash
# A host build started without a usable board root exits non-zero with a clear
# message, and touches nothing: not its working folder, home or temp folder.
set -euo pipefail

hovar=${HOVAR_BINARY_DIR:?}/src/hovar
work=$(mktemp -d /tmp/hovar-no-root-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/cwd" "$work/home" "$work/tmp"
touch "$work/plain-file"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# HOVAR_ROOT setting (- for unset) and the message expected on stderr.
cases=(
  "-|HOVAR_ROOT is not set: a host build runs only inside a sandbox board root"
  "|HOVAR_ROOT is not set: a host build runs only inside a sandbox board root"
  "$work/missing|is not a directory"
  "$work/plain-file|is not a directory"
  "/|must not be \"/\""
)
for c in "${cases[@]}"; do
  root=${c%%|*}
  want=${c#*|}
  env_args=(HOME="$work/home" TMPDIR="$work/tmp")
  [ "$root" = - ] || env_args+=(HOVAR_ROOT="$root")
  rc=0
  (cd "$work/cwd" && env -i "${env_args[@]}" timeout 10 "$hovar") >"$work/out" 2>"$work/err" || rc=$?
  [ "$rc" != 0 ] || fail "HOVAR_ROOT='$root': exit code 0"
  [ "$rc" != 124 ] || fail "HOVAR_ROOT='$root': still running after 10 s"
  grep -qF -- "$want" "$work/err" || fail "HOVAR_ROOT='$root': stderr lacks '$want': $(cat "$work/err")"
  [ -z "$(find "$work/cwd" "$work/home" "$work/tmp" -mindepth 1)" ] ||
    fail "HOVAR_ROOT='$root': files were made"
done
[ ! -e "$work/missing" ] || fail "the missing root was created"
[ ! -s "$work/plain-file" ] || fail "the plain file was written"
echo ok
