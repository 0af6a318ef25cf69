#!/usr/bin/env bash
# System calls per byte moved: runs the benchmark program's
# --syscall-run=KIND:N mode under strace, once with 0 and once with N
# exchanges of that kind (wire time off), and divides the difference by the
# bytes those exchanges moved. strace runs without -f, so it follows only
# the main thread, where the library (or the bare client) works; the
# simulator's thread is not counted.
# Kinds: read (rf_read), status (rf_get_status), bare (the bare client's
# status exchange, one write and blocking reads). Default: all three.
# usage: syscalls.sh path/to/bench_velkar [N [KIND...]]
set -euo pipefail
bench=$1
n=${2:-200}
shift $(($# >= 2 ? 2 : 1))
kinds=("$@")
((${#kinds[@]} > 0)) || kinds=(read status bare)
if ! command -v strace >/dev/null; then
  echo "syscalls.sh: strace is not installed (apt-get install strace)" >&2
  exit 1
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for kind in "${kinds[@]}"; do
  case $kind in
    read) what="rf_read" ;;
    status) what="rf_get_status" ;;
    bare) what="bare client's status exchange" ;;
    *) echo "syscalls.sh: unknown kind '$kind' (read, status, bare)" >&2; exit 2 ;;
  esac
  strace -c -o "$tmp/$kind.base" "$bench" --syscall-run="$kind:0" >/dev/null
  out=$(strace -c -o "$tmp/$kind.run" "$bench" --syscall-run="$kind:$n")
  bytes=$(sed -E 's/.* bytes ([0-9]+)/\1/' <<<"$out")
  python3 - "$tmp/$kind.base" "$tmp/$kind.run" "$n" "$bytes" "$what" <<'PY'
import sys

def counts(path):
    c = {}
    for line in open(path):
        f = line.split()
        # "% time seconds usecs/call calls [errors] syscall"
        if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
            try:
                c[f[-1]] = int(f[3])
            except ValueError:
                pass
    return c

base, run = counts(sys.argv[1]), counts(sys.argv[2])
n, nbytes, what = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
rows = sorted(((run.get(k, 0) - base.get(k, 0), k) for k in set(run) | set(base)), reverse=True)
total = sum(d for d, _ in rows)
print("\n## System calls per byte moved (%s, wire time off, %d exchanges, %d bytes)\n" % (what, n, nbytes))
print("| system call | per exchange | per byte |")
print("|---|---:|---:|")
for d, k in rows:
    if d > 0:
        print("| %s | %.2f | %.2f |" % (k, d / n, d / nbytes))
print("| **all** | %.2f | %.2f |" % (total / n, total / nbytes))
PY
done
