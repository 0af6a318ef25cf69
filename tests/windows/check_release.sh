#!/usr/bin/env bash
# Checks the Windows release zip as a user gets it: its file list, the
# DLL's exports against the export list, that the DLL and velkar.exe need
# no DLL but Windows' own (and velkar.dll), the files copied unchanged, the
# README filled in; then, unpacked, velkar.exe runs under wine with what
# the zip holds, and a C program built with the cross compiler against
# the zip's header and import library runs with its DLL, and one in C++
# through velkar.hpp.
#
#   check_release.sh ZIP OBJDUMP CC CXX SOURCE_DIR WINE_RUN ARCH
set -euo pipefail
zip=$1 objdump=$2 cc=$3 cxx=$4 src=$5 wine_run=$6 arch=$7
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

[ -f "$zip" ] || { echo "FAIL: no release zip $zip (built with the tool, by cmake --build)"; exit 1; }
name=$(basename "$zip" .zip)
case $arch in
  win64) machine=x64 ;;
  win32) machine=x86 ;;
  *) echo "FAIL: unknown architecture $arch"; exit 1 ;;
esac
version=${name#velkar-}
version=${version%-"$arch"}

# The list, in the order it was written: one folder named as the zip.
python3 -c 'import sys, zipfile; print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' \
  "$zip" >"$tmp/list"
cat >"$tmp/want" <<EOF
$name/README.txt
$name/LICENSE
$name/bin/velkar.dll
$name/bin/velkar.exe
$name/include/velkar.h
$name/include/velkar.hpp
$name/lib/libvelkar.dll.a
$name/lib/velkar.lib
$name/lib/velkar.def
EOF
if diff -u "$tmp/want" "$tmp/list" >"$tmp/d"; then
  echo "ok: $name.zip holds the 9 files"
else
  fail "the zip's files are not the release's:"; cat "$tmp/d"
fi
python3 -m zipfile -e "$zip" "$tmp/unpacked"
top=$tmp/unpacked/$name

# The export table of the DLL that ships, and the .def beside it.
if out=$(sh "$here/check_exports.sh" "$objdump" "$top/bin/velkar.dll" "$top/lib/velkar.def" \
  "$src/api/exports.txt"); then
  echo "$out"
else
  fail "exports of the zip's DLL:"; echo "$out"
fi

# velkar.lib, member by member: one import of each export of velkar.def,
# under the name a compiler gives the call (on x86 the leading underscore
# and the __stdcall argument size, _rf_init@8), and nothing else.
nm=${objdump%objdump}nm
prefix=""
[ "$arch" = win32 ] && prefix=_
awk '/^EXPORTS/ { e = 1; next } e && NF >= 2 { print $1 }' "$top/lib/velkar.def" | sort >"$tmp/def"
if ! "$nm" -A "$top/lib/velkar.lib" >"$tmp/nm" 2>"$tmp/nm.err"; then
  fail "velkar.lib cannot be read:"; cat "$tmp/nm.err"
else
  awk '$2 == "I" && index($3, "__imp_") == 1 { print substr($3, 7) }' "$tmp/nm" | sort >"$tmp/imps"
  sed "s/^/$prefix/" "$tmp/def" | sort >"$tmp/want_imps"
  members=$(awk -F: '{ print $2 }' "$tmp/nm" | sort -u | wc -l)
  if [ ! -s "$tmp/def" ]; then
    fail "velkar.def lists no exports"
  elif diff -u "$tmp/want_imps" "$tmp/imps" >"$tmp/d"; then
    echo "ok: velkar.lib imports the $(wc -l <"$tmp/def") exports of velkar.def ($members members), as ${prefix}$(head -n 1 "$tmp/def")"
  else
    fail "velkar.lib's imports are not velkar.def's exports:"; cat "$tmp/d"
  fi
fi

# imports FILE ALLOWED...: the DLLs FILE imports are all among ALLOWED
# (compared without case, as Windows does), and their list is not empty.
imports() {
  local file=$1 dll bad=""
  shift
  "$objdump" -p "$file" | awk '/DLL Name:/ { print $3 }' >"$tmp/imports"
  [ -s "$tmp/imports" ] || { fail "$(basename "$file") imports no DLL at all?"; return; }
  while read -r dll; do
    printf '%s\n' "$@" | grep -qixF -- "$dll" || bad="$bad $dll"
  done <"$tmp/imports"
  if [ -n "$bad" ]; then
    fail "$(basename "$file") needs DLLs that the zip does not ship:$bad"
  else
    echo "ok: $(basename "$file") imports $(tr '\n' ' ' <"$tmp/imports")"
  fi
}
# Windows itself has these: the port listing needs SetupAPI and the
# registry (ADVAPI32), the network ports Winsock.
system="KERNEL32.dll msvcrt.dll WS2_32.dll SETUPAPI.dll ADVAPI32.dll"
# shellcheck disable=SC2086
imports "$top/bin/velkar.dll" $system
# shellcheck disable=SC2086
imports "$top/bin/velkar.exe" $system velkar.dll
grep -qix velkar.dll "$tmp/imports" || fail "velkar.exe does not load velkar.dll"

for f in LICENSE:LICENSE include/velkar.h:api/velkar.h include/velkar.hpp:api/velkar.hpp; do
  cmp -s "$top/${f%%:*}" "$src/${f#*:}" || fail "${f%%:*} differs from the source's ${f#*:}"
done

# README.txt: filled in for this architecture, with Windows line ends.
readme=$top/README.txt
if grep -q '@VELKAR_' "$readme"; then fail "README.txt has unfilled fields"; fi
if [ "$(grep -c $'\r$' "$readme")" -ne "$(wc -l <"$readme")" ]; then
  fail "README.txt has lines without CR LF"
fi
for text in "velkar $version for Windows, $arch" "lib /def:velkar\\lib\\velkar.def /machine:$machine" \
  "cl app.c /Ivelkar\\include velkar\\lib\\velkar.lib" \
  "-lvelkar" "COM3" '\\.\COM12' "rfc2217://HOST:PORT" "socket://HOST:PORT" \
  "The built-in simulator (--sim) is a Linux feature"; do
  grep -qF -- "$text" "$readme" || fail "README.txt does not say '$text'"
done

# velkar.exe from the unpacked folder: it loads the DLL beside it, which
# answers its version.
status=0
"$wine_run" "$arch" "$top/bin/velkar.exe" --version >"$tmp/out" 2>&1 || status=$?
out=$(tr -d '\r' <"$tmp/out")
if [ "$status" -ne 0 ] || [[ "$out" != "velkar $version (library "*")" ]]; then
  fail "velkar.exe --version from the zip: exit $status, '$out'"
else
  echo "ok: $out"
fi

# program NAME COMPILER FLAGS...: builds $tmp/NAME (its source) with the
# zip's header and import library into the unpacked folder, beside a copy
# of the DLL, and runs it under wine.
program() {
  local name=$1 compiler=$2 status=0
  shift 2
  if ! "$compiler" -Wall -Werror -o "$tmp/unpacked/${name%.*}.exe" "$tmp/$name" -I"$top/include" \
    "$@" 2>"$tmp/cc.err"; then
    fail "$name does not build with the zip's header and import library:"; cat "$tmp/cc.err"
    return
  fi
  cp "$top/bin/velkar.dll" "$tmp/unpacked/"
  "$wine_run" "$arch" "$tmp/unpacked/${name%.*}.exe" >"$tmp/out" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    fail "$name, linked with the zip's import library: exit $status"; cat "$tmp/out"
  else
    echo "ok: $name, linked with the zip's import library, runs: $(tr -d '\r' <"$tmp/out")"
  fi
}

# In C, linked as README.txt says: two functions that need no reader (on
# 32-bit Windows bound by their __stdcall names), and the same function
# found by name in the DLL gives the same key.
cat >"$tmp/app.c" <<'EOF'
#include <stdio.h>
#include <string.h>
#include <windows.h>
#include <velkar.h>

int main(void) {
  char version[16] = {0};
  unsigned char key[6], again[6];
  typedef void(VELKAR_CALL * CalPWD)(int, unsigned char*);
  HMODULE dll = GetModuleHandleA("velkar.dll");
  CalPWD by_name = dll ? (CalPWD)(void (*)(void))GetProcAddress(dll, "rf_CalPWD") : NULL;
  rf_lib_ver(version);
  rf_CalPWD(305419896, key);
  if (!by_name) return 2;
  by_name(305419896, again);
  printf("%s %02X%02X%02X%02X%02X%02X\n", version, key[0], key[1], key[2], key[3], key[4], key[5]);
  return memcmp(key, again, sizeof key) == 0 ? 0 : 3;
}
EOF
program app.c "$cc" -L"$top/lib" -lvelkar
# The same program linked with velkar.lib, the import library for MSVC,
# which the cross linker reads too: its names must reach the DLL's exports.
cp "$tmp/app.c" "$tmp/app_lib.c"
program app_lib.c "$cc" "$top/lib/velkar.lib"

# In C++ through velkar.hpp: the wrapper's answers are the C functions'.
cat >"$tmp/app_cpp.cpp" <<'EOF'
#include <algorithm>
#include <cstdio>
#include <velkar.hpp>

int main() {
  char version[16] = {0};
  unsigned char key[6];
  rf_lib_ver(version);
  rf_CalPWD(305419896, key);
  const velkar::Key wrapped = velkar::cal_pwd(305419896u);
  std::printf("%s\n", velkar::lib_ver().c_str());
  return velkar::lib_ver() == version && std::equal(wrapped.begin(), wrapped.end(), key) ? 0 : 1;
}
EOF
program app_cpp.cpp "$cxx" -std=c++17 "$top/lib/libvelkar.dll.a" -static

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
