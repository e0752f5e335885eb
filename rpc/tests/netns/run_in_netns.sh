#!/bin/sh
# Runs a test program in a private network and mount namespace with a
# port mapper (Debian's rpcbind) of its own on 127.0.0.1:111.
# Exit 77 (skipped) when namespaces or rpcbind are not available.
if [ "$1" != "--inside" ]; then
  command -v unshare >/dev/null 2>&1 || exit 77
  command -v rpcbind >/dev/null 2>&1 || exit 77
  unshare -n -m --propagation private true 2>/dev/null || exit 77
  exec unshare -n -m --propagation private sh "$0" --inside "$@"
fi
shift
set -e
mount -t tmpfs tmpfs /run
ip link set lo up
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
