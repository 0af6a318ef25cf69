#!/usr/bin/env bash
# The port listing against USB serial adapters and built-in ports described
# with umockdev, compared with pyserial's listing of the same sandbox.
#
#   run-listing.sh LIST_PROGRAM [VELKAR_TOOL]
#   run-listing.sh --escaped VELKAR_TOOL
#
# The second form lists one adapter whose strings hold terminal escapes
# (hostile/escape-strings.umockdev) with the tool, whose table must show
# them escaped.
#
# Exits 77 (skipped) when umockdev-run is missing; a missing pyserial is a
# failure, since the check step installs both.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v umockdev-run >/dev/null; then
  echo "skipped: umockdev-run not found (Debian package umockdev)"
  exit 77
fi
# pyserial as Debian installs it, for the system's Python.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
if [ "${1:-}" = --escaped ]; then
  exec umockdev-run -d "$here/hostile/escape-strings.umockdev" -- \
    "$python" "$here/check_escaped.py" "$2"
fi
"$python" -c 'import serial.tools.list_ports' || {
  echo "FAIL: pyserial is missing (Debian package python3-serial)"
  exit 1
}
fixtures=("$here"/fixtures/*.umockdev)
devices=()
for f in "${fixtures[@]}"; do devices+=(-d "$f"); done
exec umockdev-run "${devices[@]}" -- "$python" "$here/compare_listing.py" "$@" -- "${fixtures[@]}"
