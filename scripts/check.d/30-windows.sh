# Windows: velkar.dll and velkar.exe cross-built with mingw-w64 for x86_64
# and i686, the export table checked, the unit tests and the COM port tests
# of the library and of the tool against the simulator run under wine, the
# release zip of each (velkar-<version>-win64.zip, -win32.zip, with
# lib/velkar.lib for MSVC) written and checked as a user unpacks it, and
# the Python wheel of each (velkar-<version>-py3-none-win_amd64.whl,
# -win32.whl) with its velkar.dll inside.
set -euo pipefail
. scripts/lib.sh

need_base
need_pkgs "${VELKAR_PKGS_PYTHON[@]}"  # the wheels, built by the system's pip
need_windows

# The simulator is a program of this machine, built by step 10 (named as
# scripts/check names it when it configures these builds in the background).
sim=$PWD/build/ci/sim/velkar-sim
if [ ! -x "$sim" ]; then
  echo "velkar-sim not found in build/ci/sim: step 10 builds it" >&2
  exit 1
fi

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

presets=(mingw64 mingw32)
for preset in "${presets[@]}"; do
  step "$preset: build"
  # The tool too. locked: scripts/check may be building it in the background.
  locked "$preset" cmake --preset "$preset" -B "build/$preset" -DVELKAR_SIM_PROGRAM="$sim" \
    -DVELKAR_BUILD_TOOLS=ON
  locked "$preset" cmake --build "build/$preset" -j "$(jobs)"
done

# Both architectures' tests at once, each in its own wine prefix: they
# wait on wine's start and on the simulated readers far more than they
# compute. Each run's output is shown whole when both have ended.
pids=()
for preset in "${presets[@]}"; do
  ctest_log --test-dir "build/$preset" --output-on-failure -j "$(test_jobs)" --timeout 300 \
    --no-tests=error >"build/$preset/ctest.log" 2>&1 &
  pids+=("$!")
done
failed=0
for i in "${!presets[@]}"; do
  status=0
  wait "${pids[$i]}" || status=$?
  step "${presets[$i]}: tests under wine"
  cat "build/${presets[$i]}/ctest.log"
  [ "$status" -eq 0 ] || { echo "!! the ${presets[$i]} tests failed (exit $status)"; failed=1; }
done
[ "$failed" -eq 0 ] || exit 1

zips=()
wheels=()
for preset in "${presets[@]}"; do
  step "$preset: release zip and wheel"
  zips+=("$(find "build/$preset" -maxdepth 1 -name 'velkar-*-win*.zip' -print -quit)")
  [ -n "${zips[-1]}" ] || { echo "no release zip in build/$preset" >&2; exit 1; }
  # The Python wheel with this architecture's DLL inside, tagged for it
  # (build_wheel.py reads the DLL's machine), holding the DLL unchanged
  # but for its symbols.
  case $preset in mingw64) tag=win_amd64 ;; *) tag=win32 ;; esac
  rm -rf "build/$preset/python-dist"
  wheel=$(python3 python/build_wheel.py --library "build/$preset/velkar.dll" \
    --out "build/$preset/python-dist" | tail -n 1)
  case $wheel in */velkar-*-py3-none-$tag.whl) ;; *) echo "not a $tag wheel: $wheel" >&2; exit 1 ;; esac
  python3 - "$wheel" <<'PY'
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
for need in ("velkar/velkar.dll", "velkar/__init__.py", "velkar/_native.py", "velkar/py.typed"):
    if need not in names:
        sys.exit("%s lacks %s" % (sys.argv[1], need))
if any(n.endswith(".so.0") for n in names):
    sys.exit("%s carries a Linux library" % sys.argv[1])
PY
  wheels+=("$wheel")
done
echo "release zips: ${zips[*]}"
echo "Python wheels: ${wheels[*]}"
