#!/usr/bin/env bash
# Installs the Debian packages the build and the tests use, when missing.
set -eu
PKGS=(
  build-essential g++ cmake ninja-build pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev
  libtirpc-dev rpcbind rpcsvc-proto
  liblz4-dev zlib1g-dev libsqlite3-dev sqlite3
  clang libclang-rt-14-dev
  ncompress gzip locales iproute2 util-linux
  bison strace tzdata liblmdb-dev libcrypt-dev attr acl liblockfile-bin libssl-dev
  gnucobol3
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages (run as root to install): ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq || true
apt-get install -y -qq --no-install-recommends "${missing[@]}"
