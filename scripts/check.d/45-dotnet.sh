# The .NET binding: Mono's compiler and runtime (mono-mcs brings
# mono-runtime and the class libraries it compiles against), then the
# binding and its tests built with mcs and run with mono against the ci
# build's library and velkar-sim. The P/Invoke declarations are checked
# against the export table first.
set -euo pipefail
# Failures inside $(...) count too.
shopt -s inherit_errexit
. scripts/lib.sh
need_base
t0=$(date +%s)
need_pkgs "${VELKAR_PKGS_DOTNET[@]}"
echo "Mono ready in $(( $(date +%s) - t0 )) s: $(mcs --version), $(mono --version | head -n 1)"

# The ci build from the earlier step; built here only when this step runs alone.
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$(jobs)" --target velkar velkar-sim
python3 dotnet/tests/run.py --require-mono --library build/ci/libvelkar.so \
  --sim build/ci/sim/velkar-sim --out build/ci/dotnet-check
