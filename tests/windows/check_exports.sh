#!/bin/sh
# Checks the DLL's export table and its module-definition file against the
# export list: the same names at the same ordinals, nothing more, names
# undecorated in the DLL.
#
#   check_exports.sh OBJDUMP velkar.dll velkar.def api/exports.txt
set -eu
objdump=$1 dll=$2 def=$3 list=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# "ordinal name" per line, sorted by ordinal.
grep -E '^[0-9]+ [A-Za-z_][A-Za-z0-9_]*$' "$list" | sort -n >"$tmp/want"

# The .def: "    name[@size] @ordinal" under EXPORTS; the @size suffix is the
# 32-bit __stdcall decoration, stripped from the exported name.
awk '/^EXPORTS/ { on = 1; next }
     on && NF {
       name = $1; sub(/@[0-9]+$/, "", name)
       ord = $2; sub(/^@/, "", ord)
       print ord, name
     }' "$def" | sort -n >"$tmp/def"

# objdump -p: the ordinal base, then "[ index] name" lines of the
# [Ordinal/Name Pointer] table, where the ordinal is base + index.
"$objdump" -p "$dll" >"$tmp/dump"
awk '/Ordinal Base/ { base = $NF }
     /^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
     on && /^[ \t]*$/ { on = 0 }
     on && match($0, /\[ *[0-9]+\]/) {
       idx = substr($0, RSTART + 1, RLENGTH - 2) + 0
       name = $NF
       print idx + base, name
     }' "$tmp/dump" | sort -n >"$tmp/dll"
# Every address in the export table has a name: no ordinal-only exports.
addresses=$(awk '/^[ \t]*\[ *[0-9]+\] \+base\[ *[0-9]+\]/ { n++ } END { print n + 0 }' "$tmp/dump")

status=0
if ! diff -u "$tmp/want" "$tmp/def" >"$tmp/d1"; then
  echo "FAIL: $def disagrees with $list:"; cat "$tmp/d1"; status=1
fi
if ! diff -u "$tmp/want" "$tmp/dll" >"$tmp/d2"; then
  echo "FAIL: the export table of $dll disagrees with $list:"; cat "$tmp/d2"; status=1
fi
want_count=$(wc -l <"$tmp/want")
if [ "$addresses" -ne "$want_count" ]; then
  echo "FAIL: $dll has $addresses export addresses, $list lists $want_count"; status=1
fi
if [ "$want_count" -lt 45 ]; then
  echo "FAIL: $list lists $want_count exports, fewer than the 45 of the interface"; status=1
fi
[ $status -eq 0 ] && echo "ok: $want_count exports by name and ordinal in $(basename "$dll") and $(basename "$def")"
exit $status
