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

# The base toolchain every build needs.
need_base() {
  need_pkgs cmake ninja-build g++ pkg-config python3 libgtest-dev libgmock-dev libcli11-dev libbenchmark-dev nlohmann-json3-dev
}

# Number of parallel jobs.
jobs() { nproc 2>/dev/null || echo 2; }
# Tests that run in parallel: most of the suites wait on lines and on the
# reader's pauses far more than they compute, so twice the processors keeps
# them busy; every suite is also checked beside busy loops
# (scripts/under-load), which loads a processor harder than this does.
test_jobs() { echo $(( $(jobs) * 2 )); }

step() { echo; echo "==== $*"; }
