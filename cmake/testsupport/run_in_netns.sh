#!/bin/sh
# Runs a test program in a private network namespace whose loopback is up.
#   run_in_netns.sh [--rpcbind] PROGRAM [ARG...]
# Plain: the program finds CBX_NETNS=1 and CBX_PMAP_PORT=1111 (the port of
# the stand-in port mappers it starts itself, one on each test host).
# --rpcbind: a private mount namespace too, with a port mapper (Debian's
# rpcbind) of its own on 127.0.0.1:111; the program finds CN_NETNS=1.
# Exit 77 (skipped) when namespaces, or rpcbind where asked for, are not
# available.
rpcb=0
if [ "$1" = "--rpcbind" ]; then
  rpcb=1
  shift
fi
if [ "$1" != "--inside" ]; then
  command -v unshare >/dev/null 2>&1 || exit 77
  if [ $rpcb -eq 0 ]; then
    unshare -n true 2>/dev/null || exit 77
    exec unshare -n sh "$0" --inside "$@"
  fi
  command -v rpcbind >/dev/null 2>&1 || exit 77
  unshare -n -m --propagation private true 2>/dev/null || exit 77
  exec unshare -n -m --propagation private sh "$0" --rpcbind --inside "$@"
fi
shift
set -e
ip link set lo up
if [ $rpcb -eq 0 ]; then
  CBX_NETNS=1 CBX_PMAP_PORT=1111 "$@"
  exit $?
fi
mount -t tmpfs tmpfs /run
rpcbind -f -r -w &
rpcb=$!
trap 'kill $rpcb 2>/dev/null; wait $rpcb 2>/dev/null || true' EXIT
n=0
until rpcinfo -p 127.0.0.1 >/dev/null 2>&1; do
  n=$((n + 1))
  [ $n -gt 200 ] && { echo "rpcbind did not start" >&2; exit 1; }
  sleep 0.02
done
CN_NETNS=1 "$@"
