# The library, simulator and tools, warnings as errors, and every test.
set -euo pipefail
. scripts/lib.sh
need_base
cmake --preset ci
cmake --build --preset ci -j "$(jobs)"
ctest --preset ci -j "$(jobs)"
