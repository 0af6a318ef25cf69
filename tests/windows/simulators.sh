# Shared by the runner scripts of this folder; source it, do not run it.
# Needs $sim, the velkar-sim program: exits 77 (skipped) when it is empty.
# Sets $tmp, a folder of the run's own, and removes it, and ends every
# process whose id is in $pids, when the script exits.
#
#   start_sim RATE   starts a reader at RATE (card serial bytes 13 11 00 A7)
#                    and waits for its pseudo-terminal's path, stored in
#                    pty_<RATE>

if [ -z "$sim" ]; then
  echo "SKIP: no velkar-sim named (configure with -DVELKAR_SIM_PROGRAM=<native build>/velkar-sim)"
  exit 77
fi
[ -x "$sim" ] || { echo "FAIL: $sim is not a program"; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

start_sim() {
  local rate=$1 out=$tmp/sim-$1.out
  "$sim" --baud "$rate" --serial 131100A7 >"$out" 2>"$tmp/sim-$rate.err" &
  local pid=$! i
  pids+=("$pid")
  for i in $(seq 100); do
    if [ "$(wc -l <"$out")" -ge 1 ]; then
      printf -v "pty_$rate" '%s' "$(head -n 1 "$out")"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "FAIL: velkar-sim --baud $rate gave no device path" >&2
  cat "$tmp/sim-$rate.err" >&2
  return 1
}
