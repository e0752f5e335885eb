#!/usr/bin/env bash
# Runs every built fuzz target for a bounded time, FUZZ_JOBS of them at once
# (default: one per processor), each for the same time; any finding fails
# the run: a crash, a leak, a time-out, and every sanitizer report (each
# target stops at its first report: UBSan and ASan halt on it, and the fuzz
# build also compiles with -fno-sanitize-recover). The output of a failed
# target is shown. Inputs that failed are kept under $FUZZ_ARTIFACT_DIR when
# that is set.
#   run-fuzzers.sh LIST [SECONDS]
set -eu
list=$1; secs=${2:-10}
[ -s "$list" ] || { echo "no fuzz targets"; exit 0; }
jobs=${FUZZ_JOBS:-$(nproc)}
[ "$jobs" -ge 1 ] 2>/dev/null || jobs=1
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
keep=${FUZZ_ARTIFACT_DIR:-}

# One target: its log in $work/<name>.log, its verdict in $work/<name>.rc
# (0 clean, 1 a finding).
run_one() {
  local t=$1 name; name=$(basename "$t")
  local corpus="$work/$name"; mkdir -p "$corpus" "$work/art-$name"
  local seeds; seeds="$(dirname "$0")/../fuzz/seeds/$name"
  local args=("$corpus"); [ -d "$seeds" ] && args+=("$seeds")
  if "$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
        -artifact_prefix="$work/art-$name/" "${args[@]}" >"$work/$name.log" 2>&1 </dev/null &&
     ! grep -q 'runtime error:\|ERROR: [A-Za-z]*Sanitizer' "$work/$name.log"; then
    echo 0 >"$work/$name.rc"
    echo "fuzz $name: ok"
  else
    echo 1 >"$work/$name.rc"
    echo "fuzz $name: FAILED"
  fi
}

targets=()
while read -r t; do [ -n "$t" ] && targets+=("$t"); done <"$list"
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
wait || true

# The verdicts in the list's order, with the output of each failed target.
fail=0
for t in "${targets[@]}"; do
  name=$(basename "$t")
  if [ "$(cat "$work/$name.rc" 2>/dev/null || echo 1)" != 0 ]; then
    fail=1
    echo "---- fuzz $name: FAILED, its output:"
    tail -n 40 "$work/$name.log" 2>/dev/null || echo "(no output)"
    if [ -n "$keep" ]; then
      mkdir -p "$keep/$name"
      cp "$work/$name.log" "$keep/$name/" 2>/dev/null || true
      cp "$work/art-$name/"* "$keep/$name/" 2>/dev/null || true
    fi
  fi
done
echo "fuzz: ${#targets[@]} targets run, $jobs at a time, ${secs} s each"
exit $fail
