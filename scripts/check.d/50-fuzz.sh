# The fuzzers, each for a bounded time, with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang, libFuzzer). Seeds come from
# fuzz/make_corpus.py and fuzz/corpus/; a finding stops the step with its
# input saved in build/fuzz/findings/ (keep it in fuzz/corpus/<fuzzer>/ once
# fixed, so every build re-runs it). VELKAR_FUZZ_SECONDS sets the time per fuzzer.
set -euo pipefail
. scripts/lib.sh
need_base
need_pkgs clang libclang-rt-14-dev
seconds=${VELKAR_FUZZ_SECONDS:-20}
dir=build/fuzz
cmake --preset fuzz >/dev/null
cmake --build "$dir" -j "$(jobs)" --target fuzzers
rm -rf "$dir/corpus" "$dir/seeds" "$dir/findings"
python3 fuzz/make_corpus.py "$dir/seeds"
mkdir -p "$dir/findings"
status=0
for name in fuzz_commands fuzz_transaction fuzz_hex fuzz_simulator; do
  f=$dir/fuzz/$name
  [ -x "$f" ] || { echo "!! $name was not built"; exit 1; }
  mkdir -p "$dir/corpus/$name"
  # Generated seeds, and the inputs kept in the tree (which every build
  # also replays: fuzz/corpus/, where a finding's input goes too).
  seeds=()
  [ -d "$dir/seeds/$name" ] && seeds=("$dir/seeds/$name")
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
  echo "== $name for ${seconds}s"
  if ! "$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$dir/findings/$name-" "$dir/corpus/$name" "${seeds[@]}" \
      >"$dir/$name.log" 2>&1; then
    echo "!! $name found a fault:"; tail -n 60 "$dir/$name.log"; status=1
  else
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$dir/$name.log" | sed 's/^/   /'
  fi
done
exit $status
