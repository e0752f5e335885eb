#!/bin/sh
# Checks a program's operator conventions: --help prints usage on standard
# output and exits 0 without touching the shim store, --version names the
# program, and an unknown option gives usage on standard error and exit 2.
#   program_options_test.sh PROGRAM NAME [UNKNOWN-OPTION | -]
# "-" leaves out the unknown-option check (a program whose own command line
# answers a rejected switch otherwise).
set -u
prog=$1 name=$2 unknown=${3:---no-such-option}
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
mkdir "$tmp/root"
export NTSHIM_ROOT="$tmp/root"

"$prog" --help >"$tmp/out" 2>"$tmp/err"; rc=$?
[ $rc -eq 0 ] || fail "--help exit $rc"
grep -q "usage" "$tmp/out" || fail "--help printed no usage on stdout"
[ -s "$tmp/err" ] && fail "--help wrote to stderr: $(cat "$tmp/err")"
[ -z "$(ls -A "$tmp/root")" ] || fail "--help touched the shim store: $(ls -A "$tmp/root")"

"$prog" --version >"$tmp/out" 2>"$tmp/err"; rc=$?
[ $rc -eq 0 ] || fail "--version exit $rc"
grep -q "^$name (ntstack) [0-9]" "$tmp/out" || fail "--version printed: $(cat "$tmp/out")"
[ -z "$(ls -A "$tmp/root")" ] || fail "--version touched the shim store"

[ "$unknown" = "-" ] && { echo "ok: $name"; exit 0; }
"$prog" "$unknown" >"$tmp/out" 2>"$tmp/err" </dev/null; rc=$?
[ $rc -eq 2 ] || fail "$unknown exit $rc (want 2)"
grep -q "usage" "$tmp/err" || fail "$unknown printed no usage on stderr"
echo "ok: $name"
