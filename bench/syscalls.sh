#!/usr/bin/env bash
# System calls per byte moved: runs the benchmark program's
# --syscall-run mode under strace, once with 0 and once with N rf_read
# exchanges (wire time off), and divides the difference by the bytes those
# exchanges moved. strace runs without -f, so it follows only the main
# thread, where the library works; the simulator's thread is not counted.
# usage: syscalls.sh path/to/bench_velkar [N]
set -euo pipefail
bench=$1
n=${2:-200}
if ! command -v strace >/dev/null; then
  echo "syscalls.sh: strace is not installed (apt-get install strace)" >&2
  exit 1
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
strace -c -o "$tmp/base" "$bench" --syscall-run=0 >/dev/null
out=$(strace -c -o "$tmp/run" "$bench" --syscall-run="$n")
bytes=$(sed -E 's/.* bytes ([0-9]+)/\1/' <<<"$out")
python3 - "$tmp/base" "$tmp/run" "$n" "$bytes" <<'PY'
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
n, nbytes = int(sys.argv[3]), int(sys.argv[4])
rows = sorted(((run.get(k, 0) - base.get(k, 0), k) for k in set(run) | set(base)), reverse=True)
total = sum(d for d, _ in rows)
print("\n## System calls per byte moved (rf_read, wire time off, %d exchanges, %d bytes)\n" % (n, nbytes))
print("| system call | per exchange | per byte |")
print("|---|---:|---:|")
for d, k in rows:
    if d > 0:
        print("| %s | %.2f | %.2f |" % (k, d / n, d / nbytes))
print("| **all** | %.2f | %.2f |" % (total / n, total / nbytes))
PY
