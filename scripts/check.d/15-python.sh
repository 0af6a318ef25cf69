# The Python binding as a pip package: its wheels built offline, installed
# into fresh venvs and tested there against the simulator, the pure one with
# the library found through VELKAR_LIBRARY and through the loader's search,
# the linux_x86_64 one with the library inside; mypy reads their hints. The
# wheels are kept in build/ci/python/dist. This is
# ctest's python_binding_wheel in build/ci (built by step 10), run again
# now that what it needs is installed: here it must run, not skip.
set -euo pipefail
. scripts/lib.sh
need_base
need_pkgs "${VELKAR_PKGS_PYTHON[@]}"
[ -f build/ci/CTestTestfile.cmake ] || { echo "build/ci is missing: step 10 builds it"; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
ctest --test-dir build/ci -R '^python_binding_wheel$' --no-tests=error --output-on-failure | tee "$out"
if grep -q 'Skipped' "$out"; then
  echo "python_binding_wheel was skipped although its packages are installed"
  exit 1
fi
