#!/bin/sh
# Installs the build under a temporary prefix and checks what callers get
# there: every public header compiles on its own as C11 and as C++20, and a
# C program built with nothing but `pkg-config --cflags --libs` links every
# public library and runs.
#   install_test.sh BUILD_DIR C_COMPILER CXX_COMPILER
set -u
build=$1 cc=$2 cxx=$3
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v pkg-config >/dev/null || { echo "skipped: pkg-config is not installed"; exit 77; }

cmake --install "$build" --prefix "$tmp/dist" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "install"; }
export PKG_CONFIG_PATH="$tmp/dist/lib/pkgconfig"
libs=$(cd "$tmp/dist/lib/pkgconfig" && ls *.pc | sed 's/\.pc$//' | sort | tr '\n' ' ')
for want in hostbase callnet qev cbx xfer backapi kesp dlsqlrt; do
  case " $libs " in *" $want "*) ;; *) fail "no pkg-config file for $want (have: $libs)";; esac
done
cflags=$(pkg-config --cflags $libs) || fail "pkg-config --cflags $libs"

bad=0
for h in $(cd "$tmp/dist/include" && find . -name '*.h' | sed 's|^\./||' | sort); do
  printf '#include <%s>\ntypedef int header_check_unit;\n' "$h" >"$tmp/one.c"
  cp "$tmp/one.c" "$tmp/one.cpp"
  if ! out=$("$cc" -std=c11 -pedantic-errors -fsyntax-only $cflags "$tmp/one.c" 2>&1); then
    echo "$h does not compile as C11:"; echo "$out" | head -5; bad=1
  fi
  if ! out=$("$cxx" -std=c++20 -fsyntax-only $cflags "$tmp/one.cpp" 2>&1); then
    echo "$h does not compile as C++20:"; echo "$out" | head -5; bad=1
  fi
done
[ $bad -eq 0 ] || fail "public headers above"

cat >"$tmp/prog.c" <<'PROG'
#include <stdio.h>
#include <string.h>
#include <backapi/xbsa.h>
#include <cbx/util.h>
#include <hostbase/errinfo.h>
#include <kesp/kesp.h>
#include <sqlrt/decimal.h>

int main(void) {
  char amount[32];
  dec_t d;
  int32_t back = 0;
  if (strcmp(kesp_errormsg(KESP_E_CORRUPT), "corrupted data page") != 0) return 1;
  if (strcmp(cbx_amount(1500, amount), "1.5 MB") != 0) return 2;
  if (err_set(1, 2) == NULL) return 3;
  if (BSAInit(NULL, NULL, NULL, NULL) == 0) return 4;
  if (deccvint(-42, &d) != 0 || dectoint(&d, &back) != 0 || back != -42) return 5;
  puts("ok");
  return 0;
}
PROG
"$cc" -std=c11 -o "$tmp/prog" "$tmp/prog.c" $(pkg-config --cflags --libs $libs) >"$tmp/cc.log" 2>&1 ||
  { cat "$tmp/cc.log"; fail "the C program does not build from pkg-config alone"; }
out=$(LD_LIBRARY_PATH="$tmp/dist/lib" "$tmp/prog" 2>&1) || fail "the C program failed ($?): $out"
# The SQL runtime's C programs (their tests run them against the stand-in
# server) build from dlsqlrt's pkg-config file alone.
tests=$(cd "$(dirname "$0")/../../sqlrt/core/tests" && pwd)
for c in "$tests"/*_program.c; do
  "$cc" -std=c11 -o "$tmp/sqlprog" "$c" $(pkg-config --cflags --libs dlsqlrt) >"$tmp/cc.log" 2>&1 ||
    { cat "$tmp/cc.log"; fail "$(basename "$c") does not build from dlsqlrt's pkg-config alone"; }
done
echo "ok: $libs"
