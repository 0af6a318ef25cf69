# Shared helpers for the project's scripts. Source it; do not run it.

# need_pkgs PKG...: installs the Debian packages that are missing, and only
# those. Runs apt-get update at most once per run.
need_pkgs() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "== installing: ${missing[*]}"
  if [ -z "${VELKAR_APT_UPDATED:-}" ]; then
    $sudo apt-get update -qq
    export VELKAR_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The Debian packages each purpose needs, in one place: every script takes
# its list from here, and the fresh-machine step proves the quick start's
# list on a new Debian 12 root. A build dependency that is missing stops
# CMake with the package to install, named beside its find_package call.
#
# The quick start: the library, the tool (CLI11 for its options,
# nlohmann-json for --json) and velkar-sim, without the tests.
VELKAR_PKGS_QUICKSTART=(cmake ninja-build g++ libcli11-dev nlohmann-json3-dev)
# Every build with its tests and benchmarks (the presets default, ci, asan,
# tsan, release).
VELKAR_PKGS_BUILD=("${VELKAR_PKGS_QUICKSTART[@]}" pkg-config python3 libgtest-dev libgmock-dev
  libbenchmark-dev)
# What the tests drive beside the build: ser2net for the network ports,
# umockdev and pyserial for the port listing on described USB devices.
VELKAR_PKGS_TESTS=(ser2net umockdev python3-serial)
# The Python wheels, built offline with the system's pip and installed into
# a fresh venv; mypy reads the installed wheel's type hints.
VELKAR_PKGS_PYTHON=(python3-venv python3-setuptools python3-wheel python3-pip mypy)
# The Debian packages and their checks (lintian brings man-db).
VELKAR_PKGS_PACKAGING=(dpkg-dev lintian)
# Windows: the mingw-w64 cross compilers (with dlltool), googletest's
# sources to build for them, wine for both architectures (wine32 needs the
# i386 architecture, see need_windows), and ser2net for the network ports.
VELKAR_PKGS_WINDOWS=(mingw-w64 googletest wine wine64 wine32:i386 ser2net)
# The .NET binding: Mono's compiler, which brings its runtime.
VELKAR_PKGS_DOTNET=(mono-mcs)
# The formatting check.
VELKAR_PKGS_FORMAT=(clang-format git)
# The fuzzers: clang with libFuzzer's runtime.
VELKAR_PKGS_FUZZ=(clang libclang-rt-14-dev)
# The fresh-machine step: a new Debian root, entered in a mount namespace
# of its own (unshare is util-linux, on every Debian).
VELKAR_PKGS_FRESH=(mmdebstrap git)

# The base toolchain every build needs.
need_base() {
  need_pkgs "${VELKAR_PKGS_BUILD[@]}"
}

# need_windows: the Windows list, after adding the i386 architecture that
# wine32 comes from (a newly added architecture needs fresh package lists).
need_windows() {
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo dpkg --add-architecture i386
    unset VELKAR_APT_UPDATED
  fi
  need_pkgs "${VELKAR_PKGS_WINDOWS[@]}"
}

# Number of parallel jobs.
jobs() { nproc 2>/dev/null || echo 2; }
# Tests that run in parallel: most of the suites wait on lines, on the
# reader's pauses and on the tool's retries far more than they compute (on
# two processors a whole ctest run of the ci build keeps them busy for an
# eighth of its time), so four tests a processor; every suite is also
# checked beside busy loops at that parallelism (scripts/under-load), which
# loads a processor harder than this does.
test_jobs() { echo $(( $(jobs) * 4 )); }

step() { echo; echo "==== $*"; }

# ctest_log ARGS...: ctest ARGS with its result lines not padded with dots
# to the longest test name (that made every line of a log 150 to 230
# columns wide); the exit status is ctest's.
ctest_log() {
  ctest "$@" | sed -u -E '/^ *[0-9]+\/[0-9]+ +Test +#/ s/ \.{2,} */ ... /'
  return "${PIPESTATUS[0]}"
}

# have_pkgs PKG...: whether every one of the Debian packages is installed.
have_pkgs() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || return 1
  done
}

# locked NAME COMMAND...: runs COMMAND holding the lock of the build folder
# build/NAME. A folder is built by one build at a time: scripts/check builds
# what later steps need in the background, each build holding its folder's
# lock (VELKAR_PREBUILD_GROUP names that background's process group), and a
# step that needs a folder the background is still building waits for it,
# having first raised that build from the lowest priority to its own (as
# root; otherwise it waits at the priority it finds), then lowers the rest
# of the background again.
locked() {
  local name=$1 lock
  shift
  mkdir -p build/.locks
  lock=build/.locks/$name
  if ! flock -n "$lock" true; then
    local group=${VELKAR_PREBUILD_GROUP:-}
    echo "== waiting for the build of build/$name in the background"
    [ -n "$group" ] && renice -n 0 -g "$group" >/dev/null 2>&1 || true
    flock "$lock" true
    [ -n "$group" ] && renice -n 19 -g "$group" >/dev/null 2>&1 || true
  fi
  flock "$lock" "$@"
}
