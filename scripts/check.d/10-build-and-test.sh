# The library, simulator and tools, warnings as errors, and every test.
# The Python binding as a pip package is one of them (python_binding_wheel:
# its wheels built offline, installed into fresh venvs and tested there
# against the simulator, mypy reading their hints; kept in
# build/ci/python/dist): its packages are installed first, so here it must
# run, not skip.
set -euo pipefail
. scripts/lib.sh
need_base
need_pkgs "${VELKAR_PKGS_TESTS[@]}"
need_pkgs "${VELKAR_PKGS_PYTHON[@]}"
need_pkgs libpcsclite-dev pcscd python3-pyscard pcsc-tools  # the PC/SC driver and its tests
need_pkgs libmosquitto-dev mosquitto mosquitto-clients python3-paho-mqtt  # watch --mqtt and its tests
cmake --preset ci
cmake --build --preset ci -j "$(jobs)"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
ctest_log --preset ci -j "$(test_jobs)" | tee "$out" || status=$?
[ "$status" -eq 0 ] || exit "$status"
if ! grep -qE 'Test +#[0-9]+: python_binding_wheel \.+ +Passed' "$out"; then
  echo "python_binding_wheel did not pass although its packages are installed:"
  grep -E 'python_binding_wheel' "$out" || echo "  (it did not run)"
  exit 1
fi

# Root opens a terminal that another holds with TIOCEXCL, so the tests of
# exclusive use are run a second time as an ordinary user. As root that is
# `nobody`, from a copy of the test program and the libraries the build made,
# since nobody may not reach the build (a clone under /root). As an ordinary
# user the ctest run above already was that run, and nothing more is done.
if [ "$(id -u)" -eq 0 ]; then
  step "exclusive use, as nobody"
  if ! command -v setpriv >/dev/null || ! id nobody >/dev/null 2>&1; then
    echo "skipped: no setpriv or no user nobody to run as"
    exit 0
  fi
  bin=build/ci/tests/velkar_pty_tests
  copy=$(mktemp -d /tmp/velkar-nobody.XXXXXX)
  trap 'rm -rf "$copy" "$out"' EXIT
  cp "$bin" "$copy/"
  ldd "$bin" | awk -v b="$PWD/build/" 'index($3, b) == 1 { print $3 }' | xargs -r cp -L -t "$copy/"
  chmod -R a+rX "$copy"
  out="$copy/out.txt"
  (cd "$copy" && setpriv --reuid=nobody --regid="$(id -gn nobody)" --clear-groups \
    env LD_LIBRARY_PATH="$copy" ./velkar_pty_tests --gtest_filter='PosixPortPaths.Exclusive*') \
    >"$out" 2>&1 || { cat "$out"; exit 1; }
  cat "$out"
  # A filter that matched nothing would pass as well.
  grep -q '^\[  PASSED  \] [1-9]' "$out"
fi
