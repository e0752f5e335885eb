#!/bin/sh
# The main job against its anchors, in one run and interleaved rounds:
#   backup   run-backup.sh (checksum, compression, scrambling; the media
#            daemon keeps one copy) against `lz4 -1 | TCP | file`;
#   restore  the same run's restore against `file | TCP | lz4 -d | file`;
#   no filters  run-backup.sh --no-filters against a loopback TCP copy of
#            the same bytes (`file | TCP | file`), and its restore also
#            against that copy with the media-daemon client's receive
#            buffer (18432 bytes) in force before the connection: the bound
#            that buffer puts on any reader.
# Each anchor reads the same sample file from the page cache; the TCP hop
# is bash's /dev/tcp on the sending side and a small receiver writing a
# file (or a pipe). Prints per size the medians of MB/s and CPU seconds per
# GiB (the library's process for the job: the stand-in daemons are not
# counted; every process of a pipeline for the anchors), the ratios, and
# the processor count and load.
#
#   bench/backupapi/run_anchors.sh [--build DIR] [--rounds R] [--shm-recs N] [MB ...]
#       (default 8 64 512, 3 rounds; --shm-recs: the media daemon's shared
#       region for immediate saves holds N records instead of 8)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top="$here/../.."
build="$top/build"
rounds=3
shm_recs=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --shm-recs) shm_recs="--shm-recs $2"; shift 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || set -- 8 64 512
command -v lz4 >/dev/null || { echo "run_anchors: lz4 is missing" >&2; exit 2; }
command -v bash >/dev/null || { echo "run_anchors: bash is missing (its /dev/tcp)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/ntstack-anchors.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP

# Receives one connection on a free loopback port into FILE ("-": standard
# output); prints the port first. A third argument is the receive buffer
# asked for before the connection is made.
cat > "$work/recv.py" <<'PY'
import os, socket, sys, time
s = socket.socket()
if len(sys.argv) > 3:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(sys.argv[3]))
s.bind(("127.0.0.1", 0))
s.listen(1)
print(s.getsockname()[1], file=sys.stderr, flush=True)
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600) if sys.argv[1] != "-" else 1
c, _ = s.accept()
t0 = time.time()
buf = bytearray(1 << 20)
view = memoryview(buf)
while True:
    n = c.recv_into(buf)
    if n == 0:
        break
    os.write(fd, view[:n])
os.close(fd)
with open(sys.argv[2], "w") as t:
    print("%.6f %.6f" % (t0, time.time()), file=t)
PY

# Sends FILE (through `lz4 -1` with "lz4") to the port in PORTFILE.
cat > "$work/send.sh" <<'SH'
while [ ! -s "$2" ]; do sleep 0.01; done
if [ "${3:-}" = lz4 ]; then exec lz4 -1 -c "$1" > "/dev/tcp/127.0.0.1/$(cat "$2")"; fi
exec cat "$1" > "/dev/tcp/127.0.0.1/$(cat "$2")"
SH

# One pipeline run $reps times in a row (the CPU clock of time(1) counts
# hundredths: small sizes are repeated up to 256 MB): prints "wall cpu" of
# one run, the wall time from the receiver's connection to the end of the
# data (in the file, or out of lz4 -d; no process start-up or exit), the
# CPU time of all its processes.
reps=1
timed() {
  : > "$work/walls"
  /usr/bin/time -f "%e %U %S" -o "$work/t" sh -c "i=0; while [ \$i -lt $reps ]; do rm -f $work/port $work/t2; $1; \
      if [ -s $work/t2 ]; then echo \$(cut -d' ' -f1 $work/t0) \$(cat $work/t2); else cat $work/t0; fi >> $work/walls; i=\$((i + 1)); done" \
    >/dev/null 2>&1 || { echo "run_anchors: failed: $1" >&2; exit 1; }
  wall=$(awk '{ s += $2 - $1 } END { print s / NR }' "$work/walls")
  awk -v n="$reps" -v w="$wall" '{ printf "%s %s\n", w, ($2 + $3) / n }' "$work/t"
}
w=$work
# The anchors; each prints "wall cpu", the CPU less the same pipeline's on
# an empty file (its processes' start-up, which the job's figures do not
# hold).
net() {
  set -- $1 $2
  awk -v t="$1" -v c="$2" -v c0="$4" 'BEGIN { c -= c0; if (c < 0) c = 0; print t, c }'
}
# backup anchor: lz4 -1 | TCP | file
anchor_backup() {
  full=$(timed "python3 $w/recv.py $w/a.lz4 $w/t0 2> $w/port & bash $w/send.sh $1 $w/port lz4; wait")
  none=$(timed "python3 $w/recv.py $w/e.lz4 $w/t0 2> $w/port & bash $w/send.sh $w/empty $w/port lz4; wait")
  net "$full" "$none"
}
# restore anchor: file | TCP | lz4 -d | file
anchor_restore() {
  full=$(timed "python3 $w/recv.py - $w/t0 2> $w/port | { lz4 -d -c > $w/a.out; date +%s.%N > $w/t2; } & bash $w/send.sh $w/a.lz4 $w/port; wait")
  none=$(timed "python3 $w/recv.py - $w/t0 2> $w/port | { lz4 -d -c > $w/e.out; date +%s.%N > $w/t2; } & bash $w/send.sh $w/e.lz4 $w/port; wait")
  net "$full" "$none"
}
# loopback TCP copy: file | TCP | file (receive buffer $2 when given)
anchor_copy() {
  full=$(timed "python3 $w/recv.py $w/c.out $w/t0 ${2:-} 2> $w/port & bash $w/send.sh $1 $w/port; wait")
  none=$(timed "python3 $w/recv.py $w/c.out $w/t0 ${2:-} 2> $w/port & bash $w/send.sh $w/empty $w/port; wait")
  net "$full" "$none"
}
: > "$w/empty"
# The job: "backup_MBs restore_MBs backup_cpu restore_cpu".
job() {
  "$top/scripts/run-backup.sh" --build "$build" --size-mb "$1" --one-copy --data "$2" $shm_recs $3 2>/dev/null |
    awk '/^objects 2/ { gsub(",", ""); for (i = 1; i <= NF; ++i) { if ($i == "backup") b = $(i + 1); if ($i == "restore") r = $(i + 1) } }
         /^cpu per GiB/ { gsub(",", ""); for (i = 1; i <= NF; ++i) { if ($i == "backup") bc = $(i + 1); if ($i == "restore") rc = $(i + 1) } }
         END { print b, r, bc, rc }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "processors $(nproc); ${shm_recs:+media daemon $shm_recs; }$(uptime)"
for mb in "$@"; do
  data="$work/data$mb.dat"
  reps=$(( (256 + mb - 1) / mb ))
  rm -f "$work"/*.out "$work"/*.lz4
  : > "$work/r.$mb"
  r=0
  while [ $r -lt "$rounds" ]; do
    r=$((r + 1))
    set -- $(job "$mb" "$data" "")
    jb=$1 jr=$2 jbc=$3 jrc=$4
    set -- $(job "$mb" "$data" --no-filters)
    nb=$1 nr=$2
    bytes=$(stat -c %s "$data")
    set -- $(anchor_backup "$data"); ab=$(awk -v b="$bytes" -v t="$1" 'BEGIN { print b / 1048576 / t }'); abc=$(awk -v b="$bytes" -v c="$2" 'BEGIN { print c * 1073741824 / b }')
    set -- $(anchor_restore); ar=$(awk -v b="$bytes" -v t="$1" 'BEGIN { print b / 1048576 / t }'); arc=$(awk -v b="$bytes" -v c="$2" 'BEGIN { print c * 1073741824 / b }')
    cmp -s "$work/a.out" "$data" || { echo "run_anchors: the lz4 round trip differs" >&2; exit 1; }
    set -- $(anchor_copy "$data"); tc=$(awk -v b="$bytes" -v t="$1" 'BEGIN { print b / 1048576 / t }')
    set -- $(anchor_copy "$data" 18432); ts=$(awk -v b="$bytes" -v t="$1" 'BEGIN { print b / 1048576 / t }')
    echo "$jb $jr $jbc $jrc $nb $nr $ab $abc $ar $arc $tc $ts" >> "$work/r.$mb"
  done
  col() { awk -v k="$1" '{ print $k }' "$work/r.$mb" | median; }
  jb=$(col 1) jr=$(col 2) jbc=$(col 3) jrc=$(col 4) nb=$(col 5) nr=$(col 6) ab=$(col 7) abc=$(col 8) ar=$(col 9) arc=$(col 10) tc=$(col 11) ts=$(col 12)
  awk -v mb="$mb" -v jb="$jb" -v jr="$jr" -v jbc="$jbc" -v jrc="$jrc" -v nb="$nb" -v nr="$nr" -v ab="$ab" -v abc="$abc" \
      -v ar="$ar" -v arc="$arc" -v tc="$tc" -v ts="$ts" -v n="$rounds" 'BEGIN {
    printf "%s MB (medians of %d rounds)\n", mb, n
    printf "  backup   %7.1f MB/s  %5.2f s/GiB | lz4 -1 | TCP | file      %7.1f MB/s  %5.2f s/GiB | ratio %.2f, CPU %.2fx\n", jb, jbc, ab, abc, jb / ab, jbc / abc
    printf "  restore  %7.1f MB/s  %5.2f s/GiB | file | TCP | lz4 -d | file %7.1f MB/s  %5.2f s/GiB | ratio %.2f, CPU %.2fx\n", jr, jrc, ar, arc, jr / ar, jrc / arc
    printf "  no filters: backup %7.1f, restore %7.1f MB/s | loopback TCP copy %7.1f MB/s | ratios %.2f, %.2f\n", nb, nr, tc, nb / tc, nr / tc
    printf "  no filters: restore %7.1f MB/s | loopback TCP copy, receive buffer 18432 %7.1f MB/s | ratio %.2f\n", nr, ts, nr / ts
  }'
done
echo "load at the end: $(uptime)"
