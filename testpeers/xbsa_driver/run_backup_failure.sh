#!/bin/sh
# The main job reports a failed save road as a failure: a driver whose trace
# holds "Procedure unavailable" (the save session refused) and that fails
# makes run-backup.sh exit with the driver's status, never 77 (skipped).
#   run_backup_failure.sh SCRIPT BUILD
set -u
script=$1
build=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/runfail.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cat > "$tmp/driver.sh" <<'DRV'
echo "_cbbsa_open_saveset_session: received a network error 2: RPC: Procedure unavailable" >> "$TYR_DEBUG_FILE"
exit 1
DRV
XBSA_DRIVER_WRAP="sh $tmp/driver.sh" sh "$script" --build "$build" --size-mb 1 >"$tmp/out" 2>&1
rc=$?
if [ "$rc" -ne 1 ]; then
  echo "run-backup.sh exited $rc on a failed driver (want 1)"
  cat "$tmp/out"
  exit 1
fi
if grep -q SKIPPED "$tmp/out"; then
  echo "run-backup.sh reported a failure as skipped"
  exit 1
fi
echo "a failed save road is a failure"
