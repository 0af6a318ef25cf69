# bash completion for velkar(1): subcommands, options, the values of
# --baud, device paths for --device and file names where a file is named.
#
# The lists below follow `velkar --help` and each subcommand's --help;
# packaging/tests/test_completion.sh compares them with the tool's help, so
# a subcommand or option added to the tool must be added here too.

# Options that take a value in the next word, everywhere and in one
# subcommand. --sim takes one only when the next word is not a subcommand.
_velkar_valued='--port --device --baud --default-key --retries --timeout --count --key --keys -o --output
  --to --from --format --format-a --format-b --in-format --out-format --save-keys --keys-from
  --fill-unknown'
declare -gA _velkar_valued_in=(
  [trailer]='--key-a --key-b --data --group0 --group1 --group2 --trailer-access --user-byte'
  [watch]='--mqtt --mqtt-ca --mqtt-cert --mqtt-key --mqtt-credentials --mqtt-id --mqtt-reader
    --spool --spool-max'
)
_velkar_global='--help --version --port --device --sim --baud --4k --1k --default-key --retries --json --trace --trace-keys'
_velkar_formats='raw bin mfd dump eml json flipper nfc mct pm3 mct-json'
# Subcommands of each level ('.' is the top), and the options of each
# subcommand beyond the global ones (which include --help).
declare -gA _velkar_subs=(
  [.]='info card watch beep display listen calc-key ports read write trailer dump restore convert diff value'
  [value]='get init inc dec restore transfer'
)
declare -gA _velkar_opts=(
  [info]=''
  [card]='--wait --wait-removed --timeout'
  [watch]='--mqtt --mqtt-ca --mqtt-cert --mqtt-key --mqtt-credentials --mqtt-id --mqtt-reader
    --spool --spool-max'
  [beep]=''
  [display]='--raw-chars'
  [listen]='--count --timeout'
  [calc-key]=''
  [ports]='--probe'
  [read]='--key --keys --key-b'
  [write]='--trailer --irreversible --key --keys --key-b'
  [trailer]='--key-a --key-b --data --group0 --group1 --group2 --trailer-access --user-byte
    --irreversible'
  [dump]='--output --format --force --partial --save-keys --append --keys-from --key --keys'
  [restore]='--format --all --zero-keys --block0 --dry-run --strict-serial --keys-from --key --keys'
  [convert]='--in-format --out-format --force --fill-unknown'
  [diff]='--format --format-a --format-b'
  [value]=''
  [value get]='--key --keys --key-b'
  [value init]='--key --keys --key-b'
  [value inc]='--to --key --keys --key-b'
  [value dec]='--to --key --keys --key-b'
  [value restore]='--to --key --keys --key-b'
  [value transfer]='--from --key --keys --key-b'
)
# Subcommands whose arguments are files (card images).
_velkar_file_args='restore convert diff'

# _velkar_takes_value PATH OPTION: whether OPTION, given in subcommand
# PATH, takes the next word as its value.
_velkar_takes_value() {
  [[ " ${_velkar_valued//$'\n'/ } ${_velkar_valued_in[${1:-.}]:-} " == *" $2 "* ]]
}

# Where serial devices are looked for when --device has no text yet:
# patterns, expanded at each completion.
_velkar_device_globs='/dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/ttyAMA* /dev/rfcomm*
  /dev/velkar* /dev/serial/by-id/* /dev/serial/by-path/*'

# Serial devices: with no text, the ones present; with text, the character
# devices and directories it begins (a simulator's /dev/pts/N or --link).
_velkar_devices() {
  local cur=$1 f
  # A reader by what it is: the one a search finds, once its name is begun.
  [[ -n $cur && auto == "$cur"* ]] && COMPREPLY+=(auto)
  if [[ -z $cur ]]; then
    for f in $_velkar_device_globs; do
      [[ -c $f ]] && COMPREPLY+=("$f")
    done
    return 0
  fi
  compopt -o filenames 2>/dev/null || true
  while IFS= read -r f; do
    [[ -c $f || -d $f ]] && COMPREPLY+=("$f")
  done < <(compgen -f -- "$cur")
  return 0
}

_velkar_files() {
  compopt -o filenames 2>/dev/null || true
  local f
  while IFS= read -r f; do COMPREPLY+=("$f"); done < <(compgen -f -- "$1")
  return 0
}

_velkar() {
  COMPREPLY=()
  local cur=${COMP_WORDS[COMP_CWORD]} opt=""
  local prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  # bash splits --opt=value at the '=': the option is the word before it.
  if [[ $cur == = ]]; then
    opt=$prev cur=""
  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
    opt=${COMP_WORDS[COMP_CWORD - 2]}
  else
    opt=$prev
  fi

  # The subcommand path so far, skipping options and their values.
  local path="" i w skip=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    if ((skip)); then
      skip=0
      [[ $w == = ]] && skip=1
      continue
    fi
    case $w in
      =) continue ;;
      --sim)
        # An image only if the next word is not a subcommand.
        local next=${COMP_WORDS[i + 1]:-}
        if ((i + 1 < COMP_CWORD)) && [[ $next != -* && " ${_velkar_subs[${path:-.}]:-} " != *" $next "* ]]; then
          skip=1
        fi
        continue
        ;;
      -*)
        [[ $w != *=* ]] && _velkar_takes_value "$path" "$w" && skip=1
        continue
        ;;
    esac
    if [[ " ${_velkar_subs[${path:-.}]:-} " == *" $w "* ]]; then
      path=${path:+$path }$w
    fi
  done

  # A value of an option this subcommand defines is free text.
  if [[ " ${_velkar_valued_in[${path:-.}]:-} " == *" $opt "* ]]; then
    return 0
  fi
  case $opt in
    --device)
      _velkar_devices "$cur"
      return 0
      ;;
    --baud)
      mapfile -t COMPREPLY < <(compgen -W '9600 19200' -- "$cur")
      return 0
      ;;
    --keys | -o | --output | --save-keys | --keys-from)
      _velkar_files "$cur"
      return 0
      ;;
    --format | --format-a | --format-b | --in-format | --out-format)
      mapfile -t COMPREPLY < <(compgen -W "$_velkar_formats" -- "$cur")
      return 0
      ;;
    --sim)
      # The image, or the subcommand when no image is given.
      _velkar_files "$cur"
      local s
      while IFS= read -r s; do COMPREPLY+=("$s"); done < <(compgen -W "${_velkar_subs[${path:-.}]:-}" -- "$cur")
      return 0
      ;;
    --port | --default-key | --retries | --timeout | --count | --key | --to | --from)
      return 0
      ;;
  esac

  if [[ $cur == -* ]]; then
    local words=$_velkar_global
    [[ -n $path ]] && words="${_velkar_opts[$path]:-} $words"
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
    return 0
  fi
  if [[ -n ${_velkar_subs[${path:-.}]:-} ]]; then
    mapfile -t COMPREPLY < <(compgen -W "${_velkar_subs[${path:-.}]}" -- "$cur")
  elif [[ " $_velkar_file_args " == *" $path "* ]]; then
    _velkar_files "$cur"
  fi
  return 0
}

complete -F _velkar velkar
