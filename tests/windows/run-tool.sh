#!/usr/bin/env bash
# velkar.exe under wine against simulated readers on COM ports: velkar-sim
# (a program of the build machine) on two pseudo-terminals mapped through
# wine's registry key HKLM\Software\Wine\Ports to COM5 (9600 baud) and
# COM15 (19200 baud, named in the "\\.\COM15" form), each with a card of
# serial bytes 13 11 00 A7. Other COM numbers than windows_com_ports uses,
# since both may run at once in the same wine prefix.
#
#   run-tool.sh WINE_RUN ARCH VELKAR_SIM velkar.exe
#
# Exits 77 (skipped) when no simulator program is named.
set -euo pipefail
# Absolute: the tool runs in a folder of its own.
wine_run=$(realpath "$1") arch=$2 sim=$3 tool=$(realpath "$4")

. "$(dirname "$0")/simulators.sh"

start_sim 9600
start_sim 19200
echo "COM5 = $pty_9600 (9600 baud), COM15 = $pty_19200 (19200 baud)"
# Wine creates its COM ports from this key when its services start, so the
# server is left to end before the tool starts a new one.
for map in "COM5=$pty_9600" "COM15=$pty_19200"; do
  "$wine_run" "$arch" reg add 'HKLM\Software\Wine\Ports' /v "${map%%=*}" /t REG_SZ \
    /d "${map#*=}" /f >/dev/null
done
"$wine_run" "$arch" --server-wait

# The tool runs in the run's folder, so that relative paths land there.
cd "$tmp"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# run ARGS...: runs the tool; its exit status in $status, its output (the
# console's CR LF line ends made LF) in $out and $err.
run() {
  status=0
  "$wine_run" "$arch" "$tool" "$@" >"$tmp/out" 2>"$tmp/err" </dev/null || status=$?
  out=$(tr -d '\r' <"$tmp/out")
  err=$(tr -d '\r' <"$tmp/err")
}

# expect STATUS TEXT ARGS...: the tool run with ARGS exits with STATUS and
# prints TEXT (a fixed string) on stdout or stderr.
expect() {
  local want=$1 text=$2
  shift 2
  run "$@"
  if [ "$status" -ne "$want" ] || [[ "$out$err" != *"$text"* ]]; then
    fail "velkar.exe $*: exit $status (want $want), wanted '$text' in:"
    printf '%s\n' "$out" "$err" | sed 's/^/    /'
  else
    echo "ok: velkar.exe $*"
  fi
}

# A port on 127.0.0.1 that nothing listens on: picked free, then closed.
closed_port=$(python3 -c '
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
block1=00112233445566778899AABBCCDDEEFF

# The device forms, the subcommands that talk to the card, and the errors.
expect 0 "serial:       131100A7 (0xA7001113)" --device COM5 card
expect 0 "reader at:  port 4" --port 4 info
expect 0 "found at:   9600 baud" --device COM5 info
expect 0 '"serial":"131100A7"' --json --device '\\.\COM15' --baud 19200 card
expect 0 "  0  13 11 00 A7 A5" --device COM5 read 0
expect 0 "block 1 written and verified" --device COM5 write 1 "$block1"
expect 0 "  1  00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF" --device COM5 read 1
expect 1 "cannot reach a reader at COM9" --device COM9 card
expect 1 "cannot reach a reader at socket://127.0.0.1:$closed_port" \
  --device "socket://127.0.0.1:$closed_port" info
expect 2 "name the reader with --port N or --device NAME" card
# The built-in simulator is not in the Windows build: its help says so, and
# asking for it is a usage error, also as JSON.
expect 0 "--sim [IMAGE]" --help
expect 0 "the built-in simulator is a Linux feature" --help
expect 2 "velkar: --sim: the built-in simulator is a Linux feature" --sim card
expect 2 '{"ok":false,"code":0,"error":"--sim: the built-in simulator is a Linux feature"}' \
  --json --sim card

# A dump to a file by a relative path, the file's bytes checked: block 0
# with the serial and its check byte, block 1 as written above, every
# trailer a fresh card's (key A as the key that opened it, the transport
# access bytes FF 07 80 69, key B). Then the same file again: refused
# without --force, replaced with it, named by a Windows path.
expect 0 "card 131100A7, 1 KiB, 16 sectors" --device COM5 dump -o card.bin
python3 - "$tmp/card.bin" "$block1" <<'EOF' || fail "card.bin does not hold the card"
import sys
data = open(sys.argv[1], "rb").read()
assert len(data) == 1024, len(data)
assert data[0:5] == bytes.fromhex("131100A7A5"), data[0:16].hex()
assert data[16:32] == bytes.fromhex(sys.argv[2]), data[16:32].hex()
trailer = bytes.fromhex("FFFFFFFFFFFF" "FF078069" "FFFFFFFFFFFF")
for sector in range(16):
    at = sector * 64 + 48
    assert data[at:at + 16] == trailer, (sector, data[at:at + 16].hex())
EOF
cp card.bin first.bin
expect 2 "card.bin exists; give --force to overwrite it" --device COM5 dump -o card.bin
windows_path="Z:$(printf '%s' "$tmp/card.bin" | tr / '\\')"
: >card.bin
expect 0 "card 131100A7" --device COM5 dump --force -o "$windows_path"
cmp -s card.bin first.bin || fail "dump --force -o $windows_path did not write the card again"

# forget PID...: these have ended, so their ids are no longer ours to
# signal when the script exits.
forget() {
  local keep=() p q gone
  for p in "${pids[@]}"; do
    gone=0
    for q in "$@"; do [ "$p" = "$q" ] && gone=1; done
    [ "$gone" -eq 1 ] || keep+=("$p")
  done
  pids=("${keep[@]}")
}

# interrupt TEXT ARGS...: starts the tool with ARGS, waits until TEXT shows
# in its output and sends it Ctrl-C, which wine makes of SIGINT; then
# waits for it to end. Sets $status, $out and $err as run does. The
# program is the process of the new session that runs velkar.exe: 32-bit
# wine runs it in the process it was started as, 64-bit wine in one of its
# own beside start.exe. Both waits are bounded.
interrupt() {
  local text=$1 session program
  shift
  setsid "$wine_run" "$arch" "$tool" "$@" >"$tmp/out" 2>"$tmp/err" </dev/null &
  session=$!
  pids+=("$session")
  for _ in $(seq 300); do
    grep -qF -- "$text" "$tmp/out" "$tmp/err" && break
    kill -0 "$session" 2>/dev/null || break
    sleep 0.1
  done
  ps -o pid=,args= -s "$session" >"$tmp/session"
  program=$(awk '$2 ~ /velkar\.exe$/ { print $1 }' "$tmp/session")
  if [ -z "$program" ] || ! grep -qF -- "$text" "$tmp/out" "$tmp/err"; then
    fail "velkar.exe $*: never showed '$text', or ended before it was interrupted; output and processes:"
    cat "$tmp/out" "$tmp/err" "$tmp/session"
    # Ended here, so that the port is free for what follows.
    kill -KILL ${program:+"$program"} "$session" 2>/dev/null || true
    wait "$session" 2>/dev/null || true
    forget "$session" "$program"
    return 1
  fi
  pids+=("$program")
  kill -INT "$program"
  for _ in $(seq 200); do
    kill -0 "$session" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$session" 2>/dev/null; then
    fail "velkar.exe $*: still running 20 s after Ctrl-C"
    return 1
  fi
  status=0
  wait "$session" || status=$?
  forget "$session" "$program"
  out=$(tr -d '\r' <"$tmp/out")
  err=$(tr -d '\r' <"$tmp/err")
}

# Ctrl-C while waiting for the card to leave: the tool's handler stops the
# wait, which then says so (wine's own handling would end the program
# silently with status 0). And watch: its event, then status 0.
if interrupt "waiting for the card to leave" --device COM5 card --wait-removed; then
  if [ "$status" -ne 1 ] || [[ "$err" != *"velkar: interrupted before the card left"* ]]; then
    fail "card --wait-removed after Ctrl-C: exit $status (want 1), stderr: $err"
  else
    echo "ok: velkar.exe card --wait-removed stopped by Ctrl-C"
  fi
fi
if interrupt card_in --json --device COM5 watch; then
  # The event with its time: the UTC time as text and a monotonic count.
  want='^\{"event":"card_in","ok":true,"time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z","monotonic_ns":[0-9]+,"serial":"131100A7","serial_number":2801799443,"answer_word":4,"answer_byte":8\}$'
  if [ "$status" -ne 0 ] || ! [[ "$out" =~ $want ]]; then
    fail "watch after Ctrl-C: exit $status (want 0), events: $out"
  else
    echo "ok: velkar.exe watch stopped by Ctrl-C after its event"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
