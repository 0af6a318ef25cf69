# Windows: velkar.dll and velkar.exe cross-built with mingw-w64 for x86_64
# and i686, the export table checked, the unit tests and the COM port tests
# of the library and of the tool against the simulator run under wine, and
# the release zip of each (velkar-<version>-win64.zip, -win32.zip) written
# and checked as a user unpacks it.
set -euo pipefail
. scripts/lib.sh

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
# 32-bit wine comes from the i386 architecture; a newly added architecture
# needs fresh package lists.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
  unset VELKAR_APT_UPDATED
fi
need_base
need_pkgs mingw-w64 googletest wine wine64 wine32:i386 ser2net

# The simulator is a program of this machine, built by step 10.
sim=""
if [ -d build/ci ]; then
  sim=$(find build/ci -type f -name velkar-sim -perm -u+x -print -quit)
fi
if [ -z "$sim" ]; then
  echo "velkar-sim not found under build/ci: step 10 builds it" >&2
  exit 1
fi
sim=$(realpath "$sim")

# One wine prefix per architecture for the whole run, in a folder of our own.
VELKAR_WINE_ROOT=$(mktemp -d)
export VELKAR_WINE_ROOT
cleanup() {
  local arch
  for arch in win64 win32; do
    [ -d "$VELKAR_WINE_ROOT/$arch" ] && WINEPREFIX=$VELKAR_WINE_ROOT/$arch wineserver -k 2>/dev/null || true
  done
  rm -rf "$VELKAR_WINE_ROOT"
}
trap cleanup EXIT

zips=()
for preset in mingw64 mingw32; do
  step "$preset"
  # The tool too: the presets leave it out.
  cmake --preset "$preset" -B "build/$preset" -DVELKAR_SIM_PROGRAM="$sim" -DVELKAR_BUILD_TOOLS=ON
  cmake --build "build/$preset" -j "$(jobs)"
  ctest --test-dir "build/$preset" --output-on-failure -j "$(jobs)" --timeout 300 --no-tests=error
  zips+=("$(find "build/$preset" -maxdepth 1 -name 'velkar-*-win*.zip' -print -quit)")
  [ -n "${zips[-1]}" ] || { echo "no release zip in build/$preset" >&2; exit 1; }
done
echo "release zips: ${zips[*]}"
