#!/usr/bin/env bash
# The Windows test program's network port tests against readers of the
# build machine: two velkar-sim readers (card serial bytes 13 11 00 A7),
# one at 19200 baud behind a Telnet accepter with the COM port option
# (rfc2217://), one at 9600 behind a raw TCP accepter that keeps its line
# at 9600 (socket://), both in one Debian ser2net on 127.0.0.1, on ports
# picked free. Everything started here is stopped by its process id.
#
#   run-network.sh WINE_RUN ARCH VELKAR_SIM TEST_PROGRAM.exe
#
# Exits 77 (skipped) when no simulator program is named or ser2net is not
# installed.
set -euo pipefail
wine_run=$1 arch=$2 sim=$3 program=$4

. "$(dirname "$0")/simulators.sh"
ser2net=$(PATH=$PATH:/usr/sbin:/sbin command -v ser2net || true)
if [ -z "$ser2net" ]; then
  echo "SKIP: ser2net is not installed (Debian package ser2net)"
  exit 77
fi

# Whether something listens on 127.0.0.1:PORT: looked up, not connected
# to, since a connection makes ser2net open the device and then turn the
# next client away while it closes it again.
listening() {
  local hex
  hex=$(printf '0100007F:%04X' "$1")
  awk -v a="$hex" '$2 == a && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp
}

start_sim 19200
start_sim 9600
read -r telnet_port raw_port closed_port < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(3)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')

# No character delay: the server would hold each answer back to batch it.
cat >"$tmp/ser2net.yaml" <<EOF
%YAML 1.1
---
connection: &telnet
  accepter: telnet(rfc2217),tcp,127.0.0.1,$telnet_port
  connector: serialdev,$pty_19200,19200n81,local
  options:
    chardelay: false
connection: &raw
  accepter: tcp,127.0.0.1,$raw_port
  connector: serialdev,$pty_9600,9600n81,local
  options:
    chardelay: false
EOF
"$ser2net" -n -c "$tmp/ser2net.yaml" -P "$tmp/ser2net.pid" >"$tmp/ser2net.log" 2>&1 &
pids+=("$!")
for i in $(seq 200); do
  listening "$telnet_port" && listening "$raw_port" && break
  if ! kill -0 "${pids[-1]}" 2>/dev/null || [ "$i" -eq 200 ]; then
    echo "FAIL: ser2net did not open its accepters" >&2
    cat "$tmp/ser2net.log" >&2
    exit 1
  fi
  sleep 0.1
done
echo "rfc2217://127.0.0.1:$telnet_port -> $pty_19200, socket://127.0.0.1:$raw_port -> $pty_9600"

VELKAR_TEST_RFC2217="rfc2217://127.0.0.1:$telnet_port" \
  VELKAR_TEST_SOCKET="socket://127.0.0.1:$raw_port" VELKAR_TEST_CLOSED="$closed_port" \
  "$wine_run" "$arch" "$program" --gtest_filter='NetPort.*:NetOpen.*' --gtest_color=no
