#!/bin/sh
# Checks postora's systemd unit with systemd-analyze; skipped (77) where the
# tool is missing or cannot run here (no systemd in a container).
unit=$1
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "skipped: systemd-analyze is not installed"; exit 77
fi
if ! systemd-analyze --version >/dev/null 2>&1; then
  echo "skipped: systemd-analyze does not run here"; exit 77
fi
out=$(systemd-analyze verify "$unit" 2>&1); rc=$?
[ -n "$out" ] && echo "$out"
[ $rc -eq 0 ] || { echo "FAIL: systemd-analyze verify $unit exit $rc"; exit 1; }
grep -q '^ExecStart=/.*/postora -f$' "$unit" || { echo "FAIL: ExecStart"; exit 1; }
echo "ok"
