#!/usr/bin/env bash
# Runs a Windows program under wine in the tests' own prefix for one
# architecture, creating the prefix on first use.
#
#   wine-run.sh win64|win32 PROGRAM.exe [ARGS...]
#   wine-run.sh win64|win32 --server-wait   (waits until the prefix's
#                                            wineserver has ended)
#
# The prefix is $VELKAR_WINE_ROOT/<arch> (default: a folder of this user's
# under $TMPDIR), never the user's own ~/.wine. Used as the cross build's
# test emulator, so ctest runs every Windows test program through it.
set -euo pipefail
arch=$1
shift
case $arch in win32 | win64) ;; *) echo "wine-run.sh: unknown architecture '$arch'" >&2; exit 2 ;; esac

root=${VELKAR_WINE_ROOT:-${TMPDIR:-/tmp}/velkar-wine-$(id -u)}
mkdir -p "$root"
export WINEPREFIX=$root/$arch
export WINEARCH=$arch
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko install prompts, no window.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY WAYLAND_DISPLAY

# Debian's wine starts 32- and 64-bit programs alike.
wine_bin=wine

# Two tests may start at once: one creates the prefix, the other waits.
exec 9>"$root/$arch.lock"
flock 9
if [ ! -f "$WINEPREFIX/.velkar-ready" ]; then
  rm -rf "$WINEPREFIX"
  echo "wine-run.sh: creating wine prefix $WINEPREFIX" >&2
  "$wine_bin" wineboot -i >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.velkar-ready"
fi
flock -u 9
exec 9>&-

if [ "${1:-}" = --server-wait ]; then
  exec wineserver -w
fi
# Start the prefix's server unless it runs: a server started by the program
# would write its list of leftover objects (thousands of lines) into the
# program's output when it ends.
wineserver >/dev/null 2>&1 || true
exec "$wine_bin" "$@"
