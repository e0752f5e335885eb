#!/bin/sh
# The main job: backs up a sample database space file and a log object
# through libbackapi with checksum, compression and scrambling (the XOR
# pattern of the save stream, not encryption), queries them, restores them
# to new files and compares, against the stand-in storage server daemons on
# loopback. Everything runs in a private temporary directory (the shim root
# included) with a stand-in port mapper on a free loopback port: no root, no
# system port mapper, no system service is touched. Every process and file
# it starts is removed at the end.
#
#   scripts/run-backup.sh [--build DIR] [--size-mb N] [--keep] [--one-copy] [--no-filters] [--data FILE]
#                         [--shm-recs N]
#
# --build DIR   the build tree (default: build/ beside this script)
# --size-mb N   size of the sample database space file (default 4)
# --keep        leave the work directory (its path is printed)
# --one-copy    the media daemon keeps one copy of the stream (its store's),
#               so that timings measure the library (benchmarks)
# --no-filters  no checksum, compression or scrambling
# --data FILE   the sample database space file: made there when missing,
#               kept and used again otherwise (benchmark rounds)
# --shm-recs N  records of the media daemon's shared region for immediate
#               saves (the stand-in's default: 8 of 64 KiB); the save waits
#               a millisecond or more whenever the daemon holds them all
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build="$here/../build"
size_mb=4
keep=0
one_copy=""
filters=true
data=""
shm_recs=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --size-mb) size_mb=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --one-copy) one_copy=--one-copy; shift ;;
    --no-filters) filters=false; shift ;;
    --data) data=$2; shift 2 ;;
    --shm-recs) shm_recs="--shm-recs $2"; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--size-mb N] [--keep] [--one-copy] [--no-filters] [--data FILE] [--shm-recs N]" >&2; exit 2 ;;
  esac
done
build=$(cd "$build" && pwd)

lib="$build/backupapi/libbackapi.so"
driver="$build/testpeers/xbsa_driver/xbsa_driver"
pmapd="$build/testpeers/qev_agent/qev_pmap_standin"
cbxd="$build/testpeers/cbxd/cbxd_standin"
mmd="$build/testpeers/cbxmmd/cbxmmd_standin"
fxd="$build/testpeers/cbxindexd/cbxindexd_standin"
mmdbd="$build/testpeers/cbxmmdbd/cbxmmdbd_standin"
for f in "$lib" "$driver" "$pmapd" "$cbxd" "$mmd" "$fxd" "$mmdbd"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "run-backup: $f is missing (build first: make)" >&2; exit 2; }
done

umask 077
work=$(mktemp -d "${TMPDIR:-/tmp}/ntstack-run.XXXXXX")
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  for p in $pids; do wait "$p" 2>/dev/null || true; done
  if [ "$keep" = 1 ]; then echo "run-backup: work directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

export NTSHIM_ROOT="$work/shim"
mkdir -p "$NTSHIM_ROOT" "$work/store" "$work/mmd" "$work/fx" "$work/mmdb" "$work/out"

# Free loopback ports, asked of the kernel.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Starts a stand-in that prints "port=N" or "ready" once it serves; sets
# $port and $peer_pid. Returns 1 when it ended or did not start in 10 s.
try_peer() {
  name=$1; out="$work/$1.out"; shift
  "$@" > "$out" 2>"$out.err" &
  peer_pid=$!
  pids="$pids $peer_pid"
  i=0
  while ! grep -q '^port=\|ready' "$out" 2>/dev/null; do
    i=$((i + 1))
    if [ $i -gt 200 ] || ! kill -0 "$peer_pid" 2>/dev/null; then
      grep -q '^port=\|ready' "$out" 2>/dev/null && break
      echo "run-backup: $name did not start" >&2; cat "$out.err" >&2; return 1
    fi
    sleep 0.05
  done
  port=$(sed -n 's/^port=//p' "$out" | head -n 1)
}
start_peer() { try_peer "$@" || exit 1; }

# Keys of the stand-in server and of the database tool (owner-only files).
client_key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
server_key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
printf 'client %s\nserver %s\n' "$client_key" "$server_key" > "$work/keys"
printf '%s\n' "$client_key" > "$work/app.key"

start_peer mmd "$mmd" --dir "$work/mmd" --store "$work/store" $one_copy $shm_recs; mmd_port=$port
start_peer fx "$fxd" --dir "$work/fx"; fx_port=$port
start_peer mmdb "$mmdbd" --dir "$work/mmdb" --store "$work/store"; mmdb_port=$port
# The port mapper's table names the save daemon's port, so both take ports
# asked of the kernel beforehand; another process can take one of them in
# between, and then both start again on new ones.
attempt=1
while :; do
  cbxd_port=$(free_port)
  pmap_port=$(free_port)
  if try_peer pmap "$pmapd" --addr 127.0.0.1 --port "$pmap_port" 390103="$cbxd_port" 390104="$mmd_port" \
       390105="$fx_port" 390107="$mmdb_port"; then
    pmap_pid=$peer_pid
    try_peer cbxd "$cbxd" --addr 127.0.0.1 --port "$cbxd_port" --name 127.0.0.1 --keys "$work/keys" \
      --store "$work/store" --mmd-host 127.0.0.1 && break
    kill "$pmap_pid" 2>/dev/null || true
    wait "$pmap_pid" 2>/dev/null || true
  fi
  attempt=$((attempt + 1))
  [ $attempt -le 5 ] || exit 1
  echo "run-backup: starting the port mapper and save daemon again on other ports" >&2
done

# A sample database space file: pages of text, zero pages and noise, so
# that compression has work and cannot shrink everything; a log object.
[ -n "$data" ] || data="$work/rootdbs.dat"
made=$data
[ -s "$data" ] && made=-
python3 - "$made" "$size_mb" "$work/llog.dat" <<'EOF'
import random, sys
rnd = random.Random(20261226)
def page(i):
    k = i % 3
    if k == 0:
        return (b"row %08d customer name address balance " % i * 64)[:2048]
    if k == 1:
        return bytes(2048)
    return bytes(rnd.getrandbits(8) for _ in range(2048))
if sys.argv[1] != "-":
    with open(sys.argv[1], "wb") as f:
        for i in range(int(sys.argv[2]) * 512):
            f.write(page(i))
with open(sys.argv[3], "wb") as f:
    for i in range(128):
        f.write(b"log record %06d begin commit checkpoint " % i * 50)
EOF

export CBX_PMAP_PORT="$pmap_port"
export XBSA_APP_KEYFILE="$work/app.key"
export TYR_SERVER=127.0.0.1
export TYR_CHECKSUM=$filters
export TYR_COMPRESSION=$filters
export TYR_ENCRYPTION=$filters
export TYR_DEBUG_FILE="$work/xbsa.messages"

if [ "$filters" = true ]; then
  echo "run-backup: backing up $size_mb MB of database space and a log object (checksum, compression, scrambling)"
else
  echo "run-backup: backing up $size_mb MB of database space and a log object (no filters)"
fi
status=0
${XBSA_DRIVER_WRAP:-} "$driver" "$lib" "$data" "$work/llog.dat" "$work/out" --twice || status=$?
if [ $status -ne 0 ]; then
  # Every failure of the save road is a failure, a refused save session too.
  echo "run-backup: FAILED (the library's trace: $TYR_DEBUG_FILE)" >&2
  [ "$keep" = 1 ] || tail -n 20 "$TYR_DEBUG_FILE" >&2 2>/dev/null || true
fi
exit $status
