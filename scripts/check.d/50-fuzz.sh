# The fuzzers, each for a bounded time, with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang, libFuzzer). Seeds come from
# fuzz/make_corpus.py and fuzz/corpus/; a finding stops the step with its
# input saved in build/fuzz/findings/ (keep it in fuzz/corpus/<fuzzer>/ once
# fixed, so every build re-runs it). VELKAR_FUZZ_SECONDS sets the budget:
# that many seconds per frame and command fuzzer, shared so that each of
# those four runs for four fifths of it and each fuzzer of a text or file
# parser (Telnet, the network port over a faked socket, the port
# listing's texts, device strings, card images) for one fifth: these are
# small parsers whose long runs are in docs/benchmarks.md, and the step
# takes about as long as it did before them (84 s of fuzzing for 80).
set -euo pipefail
. scripts/lib.sh
need_base
need_pkgs clang libclang-rt-14-dev
seconds=${VELKAR_FUZZ_SECONDS:-20}
slice=$((seconds / 5 > 0 ? seconds / 5 : 1))
dir=build/fuzz
# locked: scripts/check may be building it in the background.
locked fuzz cmake --preset fuzz >/dev/null
locked fuzz cmake --build "$dir" -j "$(jobs)" --target fuzzers
rm -rf "$dir/corpus" "$dir/seeds" "$dir/findings"
python3 fuzz/make_corpus.py "$dir/seeds"
mkdir -p "$dir/findings"
status=0
for name in fuzz_commands fuzz_transaction fuzz_hex fuzz_simulator \
    fuzz_telnet fuzz_net_port fuzz_port_text fuzz_device_names fuzz_card_image; do
  case $name in
    fuzz_telnet | fuzz_net_port | fuzz_port_text | fuzz_device_names | fuzz_card_image)
      time=$slice ;;
    *) time=$((seconds - slice)) ;;
  esac
  f=$dir/fuzz/$name
  [ -x "$f" ] || { echo "!! $name was not built"; exit 1; }
  mkdir -p "$dir/corpus/$name"
  # Generated seeds, and the inputs kept in the tree (which every build
  # also replays: fuzz/corpus/, where a finding's input goes too).
  seeds=()
  [ -d "$dir/seeds/$name" ] && seeds=("$dir/seeds/$name")
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
  # A fuzzer's dictionary of its format's words, where it has one.
  dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  echo "== $name for ${time}s"
  if ! "$f" "${dict[@]}" -max_total_time="$time" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$dir/findings/$name-" "$dir/corpus/$name" "${seeds[@]}" \
      >"$dir/$name.log" 2>&1; then
    echo "!! $name found a fault:"; tail -n 60 "$dir/$name.log"; status=1
  else
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$dir/$name.log" | sed 's/^/   /'
  fi
done
exit $status
