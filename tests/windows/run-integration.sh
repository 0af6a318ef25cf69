#!/usr/bin/env bash
# The Windows test program against two simulated readers on COM ports:
# velkar-sim (a program of the build machine) on two pseudo-terminals,
# mapped through wine's registry key HKLM\Software\Wine\Ports to COM7
# (reader at 9600 baud) and COM12 (reader at 19200 baud, a name of the
# "\\.\com%d" form), each with a card of serial bytes 13 11 00 A7.
#
#   run-integration.sh WINE_RUN ARCH VELKAR_SIM TEST_PROGRAM.exe
#
# Exits 77 (skipped) when no simulator program is named.
set -euo pipefail
wine_run=$1 arch=$2 sim=$3 program=$4

. "$(dirname "$0")/simulators.sh"

start_sim 9600
start_sim 19200
for p in "$pty_9600" "$pty_19200"; do
  [ -c "$p" ] || { echo "FAIL: '$p' is not a device"; exit 1; }
done
echo "COM7 = $pty_9600 (9600 baud), COM12 = $pty_19200 (19200 baud)"
# The ports start with software flow control on, as a port that another
# program left so would: the library must still pass 0x11 and 0x13 through.
for p in "$pty_9600" "$pty_19200"; do stty -F "$p" ixon ixoff; done

# Wine creates its COM ports from this key when its services start, so the
# server is left to end before the test program starts a new one.
for map in "COM7=$pty_9600" "COM12=$pty_19200"; do
  "$wine_run" "$arch" reg add 'HKLM\Software\Wine\Ports' /v "${map%%=*}" /t REG_SZ \
    /d "${map#*=}" /f >/dev/null
done
"$wine_run" "$arch" --server-wait

VELKAR_TEST_PORT_9600=6 VELKAR_TEST_PORT_19200=11 \
  "$wine_run" "$arch" "$program" --gtest_filter='ComPort.*:PortList.*:ComSearch.*' --gtest_color=no
