#!/bin/sh
# Compiles the locales that the runtime's tests use into a directory of the
# build tree (used through LOCPATH); nothing is installed on the machine.
# A locale that localedef cannot build is skipped: tests that need it skip.
out=$1
here=$(dirname "$0")
mkdir -p "$out"
make() {  # name source charmap
  [ -d "$out/$1" ] && return 0
  localedef --no-archive -c -i "$2" -f "$3" "$out/$1" >/dev/null 2>&1
  [ -f "$out/$1/LC_CTYPE" ] || rm -rf "$out/$1"
  return 0
}
make en_US.ISO-8859-1 en_US ISO-8859-1
make en_US.CP1252 en_US CP1252
make en_US.UTF-8 en_US UTF-8
make de_DE.ISO-8859-1 de_DE ISO-8859-1
make de_DE.UTF-8 de_DE UTF-8
make fr_FR.ISO-8859-1 fr_FR ISO-8859-1
make ja_JP.EUC-JP ja_JP EUC-JP
make ja_JP.SHIFT_JIS ja_JP SHIFT_JIS
# Decimal separators of different byte lengths in numeric and money text,
# both from one locale source.
wide() {  # name numeric-separator money-separator
  [ -d "$out/$1" ] && return 0
  sed -e "s|@NUMDEC@|$2|g" -e "s|@MONDEC@|$3|g" "$here/sep_wide.in" >"$out/$1.src"
  make "$1" "$out/$1.src" UTF-8
  rm -f "$out/$1.src"
}
wide xx_MONWIDE.UTF-8 . '<U066B>'
wide xx_NUMWIDE.UTF-8 '<U066B>' .
touch "$out/.made"
