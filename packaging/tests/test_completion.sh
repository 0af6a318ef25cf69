#!/usr/bin/env bash
# The bash completion of velkar, asked the way bash asks it: COMP_WORDS and
# COMP_CWORD set, the registered function called, COMPREPLY read.
# What it must offer at each level comes from the tool's own --help, down
# through the subcommands, so a subcommand or option that the tool gains or
# loses and the completion does not fails here.
#
# Usage: test_completion.sh VELKAR_TOOL COMPLETION_SCRIPT
set -uo pipefail
tool=$1
script=$2

failures=0
checks=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# shellcheck source=/dev/null
source "$script" || { echo "FAIL: $script does not load"; exit 1; }
func=$(complete -p velkar 2>/dev/null | sed -n 's/.*-F \([^ ]*\) velkar$/\1/p')
[ -n "$func" ] || { echo "FAIL: $script registers no completion function for velkar"; exit 1; }

# ask WORD... : complete the last word, with the words before it typed.
ask() {
  COMP_WORDS=(velkar "$@")
  COMP_CWORD=$(($# ))
  COMP_LINE="velkar $*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$func" velkar "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
}
reply() { printf '%s\n' "${COMPREPLY[@]}" | sort -u; }
words() { tr ' ' '\n' <<<"$*" | sed '/^$/d' | sort -u; }

# expect_exactly "WORDS" WORD... : the completion of the words offers
# exactly these (each once).
expect_exactly() {
  local want
  want=$(words "$1")
  shift
  checks=$((checks + 1))
  ask "$@"
  local got
  got=$(reply)
  [ "$got" = "$want" ] || fail "velkar $*<TAB>: offered [$(echo $got)], want [$(echo $want)]"
  [ ${#COMPREPLY[@]} -eq "$(wc -l <<<"$got")" ] || [ -z "$got" ] ||
    fail "velkar $*<TAB>: offers a word twice: ${COMPREPLY[*]}"
}

# The tool's help, level by level.
help_of() { "$tool" "$@" --help; }
subcommands_of() { help_of "$@" | awk '/^Subcommands:/ {f = 1; next} f && /^  [a-z]/ {print $1} /^$/ {f = 0}'; }
# Long options, from the lines of the Options section that name one.
options_of() {
  help_of "$@" | awk '/^Options:/ {f = 1; next} /^[A-Z][a-z]*:/ {f = 0} f' |
    grep -oE '^  (-[a-zA-Z0-9],)?--[a-z0-9][a-z0-9-]*' | grep -oE -- '--[a-z0-9-]+'
}

top_subs=$(subcommands_of)
globals=$(options_of)
[ -n "$top_subs" ] || { echo "FAIL: $tool --help lists no subcommands"; exit 1; }
[ -n "$globals" ] || { echo "FAIL: $tool --help lists no options"; exit 1; }

# Every level: its subcommands and nothing else for a bare word, its own
# and the global options and nothing else for '--'.
levels=0
walk() {
  local subs opts s
  subs=$(subcommands_of "$@")
  levels=$((levels + 1))
  if [ $# -eq 0 ]; then
    opts=$globals
  else
    opts="$(options_of "$@") $globals"
  fi
  expect_exactly "$opts" "$@" --
  if [ -n "$subs" ]; then
    expect_exactly "$subs" "$@" ""
    for s in $subs; do walk "$@" "$s"; done
  fi
}
walk

# A prefix narrows the choice.
expect_exactly "$(grep '^re' <<<"$top_subs")" re
expect_exactly "$(grep -- '^--de' <<<"$globals")" --de

# Option values: --baud offers exactly the rates its help allows, also
# after '=' (bash splits --baud=... into three words).
rates=$(help_of | grep -E '^  --baud ' | grep -oE '\{[0-9,]+\}' | tr -d '{}' | tr ',' ' ')
[ -n "$rates" ] || fail "$tool --help gives no rates for --baud"
expect_exactly "$rates" --baud ""
expect_exactly "$rates" --baud =
expect_exactly "$(words "$rates" | grep '^9')" --baud = 9
# Options whose value is free text offer nothing.
expect_exactly "" --port ""
expect_exactly "" read --key ""

# Option values and positional arguments are skipped when finding the
# subcommand.
expect_exactly "$(subcommands_of value)" --device /dev/null value ""
expect_exactly "$(subcommands_of value)" --port = 3 --baud 9600 value ""
expect_exactly "$(options_of read) $globals" --device = /dev/null read 4 --
expect_exactly "$(options_of value get) $globals" --sim value get 4 --
expect_exactly "$(options_of value get) $globals" --sim card.bin value get --

# A global option's value is not taken for a subcommand.
expect_exactly "$top_subs" --default-key value ""

# Image formats: each one offered is one that the option's help names.
for at in "dump --format" "restore --format" "convert --in-format" "convert --out-format" "diff --format"; do
  set -- $at
  checks=$((checks + 1))
  ask "$@" ""
  line=$(help_of "$1" | grep -E -- "^  $2 ")
  [ ${#COMPREPLY[@]} -gt 0 ] || fail "velkar $at <TAB> offers no format"
  for f in "${COMPREPLY[@]}"; do
    grep -qw -- "$f" <<<"$line" || fail "velkar $at <TAB> offers '$f', which its help does not name: $line"
  done
done

# Files: in a scratch directory with known contents.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/sub"
touch "$tmp/card.bin" "$tmp/keys.txt" "$tmp/plain"
ln -s /dev/null "$tmp/ttyUSB0"
touch "$tmp/ttyUSB1"
cd "$tmp" || exit 1
expect_exactly "card.bin" dump -o c
expect_exactly "card.bin" dump --output = c
expect_exactly "keys.txt" --keys k
expect_exactly "card.bin plain sub ttyUSB0 ttyUSB1 keys.txt" restore ""
expect_exactly "card.bin" convert c
expect_exactly "card.bin" diff card.bin c
expect_exactly "keys.txt" dump --save-keys k
expect_exactly "card.bin" restore --keys-from c
# --sim may be followed by an image or straight by the subcommand.
expect_exactly "card.bin $(grep '^c' <<<"$top_subs")" --sim c

# Devices: with text, only character devices (a link to one counts) and
# directories; a regular file is not offered.
expect_exactly "$tmp/sub $tmp/ttyUSB0" --device "$tmp/"
expect_exactly "/dev/null" --device /dev/nul
expect_exactly "/dev/null" --device = /dev/nul
# With no text, the serial devices present, and nothing else.
_velkar_device_globs="$tmp/ttyUSB* $tmp/nothing*"
expect_exactly "$tmp/ttyUSB0" --device ""

echo "$checks completions checked over $levels levels of subcommands, $failures failed"
echo "$((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
