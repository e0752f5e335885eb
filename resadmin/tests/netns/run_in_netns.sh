#!/bin/sh
# Runs a test program in a private network namespace whose loopback
# carries the test hosts (127.0.0.1 and 127.0.0.2), each with a stand-in
# port mapper of its own on the port of the setting CBX_PMAP_PORT.
# Exit 77 (skipped) when namespaces are not available.
if [ "$1" != "--inside" ]; then
  command -v unshare >/dev/null 2>&1 || exit 77
  unshare -n true 2>/dev/null || exit 77
  exec unshare -n sh "$0" --inside "$@"
fi
shift
set -e
ip link set lo up
CBX_NETNS=1 CBX_PMAP_PORT=1111 "$@"
