#!/bin/sh
# scripts/run-fuzzers.sh with stand-in targets (shell scripts that take
# libFuzzer's arguments): the targets run at the same time (each waits, with
# a deadline, until all of them have started), each gets the same time, a
# sanitizer report in any one fails the run and its output is shown, and a
# clean set passes.
set -u
here=$(cd "$(dirname "$0")" && pwd)
runner="$here/../run-fuzzers.sh"
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
bad=0
fail() { echo "FAILED: $*"; bad=1; }

# A target: notes its time argument, marks itself started, waits up to 20 s
# for all $2 targets to have started, then prints $3.
make_target() {
  cat >"$dir/$1" <<EOT
#!/bin/sh
for a in "\$@"; do case "\$a" in -max_total_time=*) echo "\${a#*=}" >"$dir/secs.$1";; esac; done
touch "$dir/started.$1"
i=0
while [ "\$(ls "$dir" | grep -c '^started\.')" -lt $2 ] && [ \$i -lt 2000 ]; do sleep 0.01; i=\$((i+1)); done
[ \$i -lt 2000 ] || { echo "not run beside the others"; exit 1; }
printf '%s\n' "$3"
exit ${4:-0}
EOT
  chmod +x "$dir/$1"
}

make_target fuzz_a 4 "clean"
make_target fuzz_b 4 "clean"
make_target fuzz_c 4 "ERROR: AddressSanitizer: heap-use-after-free on address 0x1" 1
make_target fuzz_d 4 "/x.cpp:1:2: runtime error: signed integer overflow"
printf '%s\n' "$dir/fuzz_a" "$dir/fuzz_b" "$dir/fuzz_c" "$dir/fuzz_d" >"$dir/list"
out=$(FUZZ_JOBS=4 bash "$runner" "$dir/list" 3 2>&1); rc=$?
[ $rc -ne 0 ] || fail "a run with sanitizer reports passed"
for t in a b; do
  echo "$out" | grep -q "^fuzz fuzz_$t: ok$" || fail "fuzz_$t not ok: $out"
done
for t in c d; do
  echo "$out" | grep -q "^---- fuzz fuzz_$t: FAILED" || fail "fuzz_$t not reported: $out"
done
echo "$out" | grep -q "heap-use-after-free" || fail "the report's output is not shown: $out"
echo "$out" | grep -q "signed integer overflow" || fail "the report's output is not shown: $out"
echo "$out" | grep -q "not run beside the others" && fail "targets ran one after another: $out"
for t in a b c d; do
  [ "$(cat "$dir/secs.fuzz_$t" 2>/dev/null)" = 3 ] || fail "fuzz_$t did not get 3 s"
done

# Two clean targets, two at a time: the run passes.
rm -f "$dir"/started.*
make_target fuzz_e 2 "clean"
make_target fuzz_f 2 "clean"
printf '%s\n' "$dir/fuzz_e" "$dir/fuzz_f" >"$dir/list2"
out=$(FUZZ_JOBS=2 bash "$runner" "$dir/list2" 1 2>&1) || fail "a clean run failed: $out"
echo "$out" | grep -q "fuzz: 2 targets run, 2 at a time" || fail "no summary: $out"
exit $bad
