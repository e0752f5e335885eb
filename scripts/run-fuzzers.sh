#!/usr/bin/env bash
# Runs every built fuzz target for a bounded time; any finding fails the run:
# a crash, a leak, a time-out, and every sanitizer report (UBSan halts on its
# first report; the fuzz build also compiles with -fno-sanitize-recover).
# Inputs that failed are kept under $FUZZ_ARTIFACT_DIR when that is set.
set -eu
list=$1; secs=${2:-10}
[ -s "$list" ] || { echo "no fuzz targets"; exit 0; }
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
keep=${FUZZ_ARTIFACT_DIR:-}
fail=0; n=0
while read -r t; do
  [ -n "$t" ] || continue
  n=$((n+1))
  name=$(basename "$t")
  corpus="$work/$name"; mkdir -p "$corpus" "$work/art-$name"
  seeds="$(dirname "$0")/../fuzz/seeds/$name"
  args=("$corpus"); [ -d "$seeds" ] && args+=("$seeds")
  if "$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
        -artifact_prefix="$work/art-$name/" "${args[@]}" >"$work/$name.log" 2>&1 &&
     ! grep -q 'runtime error:\|ERROR: [A-Za-z]*Sanitizer' "$work/$name.log"; then
    echo "fuzz $name: ok"
  else
    echo "fuzz $name: FAILED"; tail -n 40 "$work/$name.log"; fail=1
    if [ -n "$keep" ]; then
      mkdir -p "$keep/$name"
      cp "$work/$name.log" "$keep/$name/" 2>/dev/null || true
      cp "$work/art-$name/"* "$keep/$name/" 2>/dev/null || true
    fi
  fi
done <"$list"
echo "fuzz: $n targets run"
exit $fail
