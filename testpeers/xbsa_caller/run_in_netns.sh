#!/bin/sh
# Runs the caller against the stand-in port mapper and cbxd in a private
# network namespace.  Exit 77 (skipped) when namespaces are not available.
#   run_in_netns.sh CALLER LIBRARY PMAP CBXD
if [ "$1" != "--inside" ]; then
  command -v unshare >/dev/null 2>&1 || exit 77
  unshare -n true 2>/dev/null || exit 77
  exec unshare -n sh "$0" --inside "$@"
fi
shift
set -e
caller=$1 lib=$2 pmap=$3 cbxd=$4
ip link set lo up
dir=$(mktemp -d)
pids=""
cleanup() { for p in $pids; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"; }
trap cleanup EXIT
umask 077
client=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
server=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
printf 'client %s\nserver %s\n' "$client" "$server" > "$dir/keys"
printf '%s\n' "$client" > "$dir/app.key"
export CBX_PMAP_PORT=1111
# Every session of the caller traces into the private directory.
export TYR_DEBUG_FILE="$dir/xbsa.messages"
# Read from the process environment unless a vector says otherwise.
export TYR_DEBUG_LEVEL=3
# Waits (at most 5 s) for a peer's "ready" line.
wait_ready() {
  i=0
  while ! grep -q ready "$1" 2>/dev/null; do
    i=$((i + 1)); [ $i -gt 100 ] && { echo "peer not ready: $1" >&2; exit 1; }
    sleep 0.05
  done
}
"$pmap" --addr 127.0.0.1 --port 1111 390103=7002 > "$dir/pmap.out" & pids="$pids $!"
wait_ready "$dir/pmap.out"
"$cbxd" --addr 127.0.0.1 --port 7002 --name 127.0.0.1 --keys "$dir/keys" --control "$dir/cbxd.control" > "$dir/cbxd.out" & pids="$pids $!"
wait_ready "$dir/cbxd.out"
XBSA_APP_KEYFILE="$dir/app.key" XBSA_TEST_KEYHEX="$client" timeout 30 "$caller" "$lib" "$dir"
