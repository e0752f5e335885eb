#!/usr/bin/env bash
# Runs every built fuzz target for a bounded time; any finding fails the run.
set -eu
list=$1; secs=${2:-10}
[ -s "$list" ] || { echo "no fuzz targets"; exit 0; }
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
fail=0; n=0
while read -r t; do
  [ -n "$t" ] || continue
  n=$((n+1))
  name=$(basename "$t")
  corpus="$work/$name"; mkdir -p "$corpus"
  seeds="$(dirname "$0")/../fuzz/seeds/$name"
  args=("$corpus"); [ -d "$seeds" ] && args+=("$seeds")
  if "$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
        -artifact_prefix="$work/" "${args[@]}" >"$work/$name.log" 2>&1; then
    echo "fuzz $name: ok"
  else
    echo "fuzz $name: FAILED"; tail -n 40 "$work/$name.log"; fail=1
  fi
done <"$list"
echo "fuzz: $n targets run"
exit $fail
