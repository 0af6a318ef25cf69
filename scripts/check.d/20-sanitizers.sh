# The test suite again under AddressSanitizer and UndefinedBehaviorSanitizer
# (the `asan` preset), then the concurrency test under ThreadSanitizer (the
# `tsan` preset), with the trace hook replaced while commands run. Any
# report fails the step.
set -euo pipefail
. scripts/lib.sh
need_base
# The listing and search tests run their programs under umockdev-run,
# whose preloaded library comes before the sanitizer's runtime: that order
# is what they need, so the runtime is told not to refuse it.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:verify_asan_link_order=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# locked: scripts/check may be building it in the background.
locked asan cmake --preset asan >/dev/null
locked asan cmake --build --preset asan -j "$(jobs)"
# Python loads the instrumented library into an interpreter that is not, so
# its tests get the sanitizer runtime preloaded; the interpreter's own
# allocations at exit are not the library's, so leak detection is off there.
# The wheel's venv test adds nothing here that python_binding does not
# check; it runs in steps 10 and 15.
python_tests='^python_binding[.]|_py$'
# Every unit, pty, network, soak, search, PC/SC and tool test runs here,
# but for the rest of three tables whose every case drives the same code
# through the tool and the simulator and spends its time waiting, not
# computing: the dump under random damage (seeds 2 and 3: each case is the
# same dump, its time the tool's retry pauses; seed 1 stays, and damaged
# answers reach the library here also through the soak's faults and the
# unit tests' scripted lines), and the two round trips of card images
# through a card, one case a format (the time is the reader's second after
# each refused key; one case of each stays, and every format's reader and
# writer runs in-process here in ImageFormats.*, and in the tool in the
# convert round trips of the case that stays). Step 10 runs them all.
same_path='^Seeds/CliFaults[.][A-Za-z]+/[23]$'
same_path+='|^Formats/CliCardFormats[.][A-Za-z]+/(bin|mfd|eml)( |$)'
same_path+='|^Formats/CliFormatsCard[.][A-Za-z]+/(mct|eml|pm3)( |$)'
ctest_log --preset asan -j "$(test_jobs)" -E "$python_tests|^python_binding_wheel$|$same_path"
# The C++ run time is preloaded beside the sanitizer: python links none,
# and without it the sanitizer finds no __cxa_throw to forward to and
# aborts at the first exception the card library throws and catches itself.
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  ctest_log --preset asan -j "$(test_jobs)" -R "$python_tests"

locked tsan cmake --preset tsan >/dev/null
locked tsan cmake --build --preset tsan -j "$(jobs)" --target velkar_soak_tests
# A bound, so a worker stuck waiting fails the step instead of hanging it.
timeout --kill-after=10 900 build/tsan/tests/soak/velkar_soak_tests --gtest_filter='Concurrency.*:TraceConcurrency.*:Soak.HangUp*:Soak.Device*:Soak.OneCorrupted*'
{ locked tsan cmake --build --preset tsan -j "$(jobs)" --target velkar_net_scale_tests; timeout --kill-after=10 600 build/tsan/tests/net/velkar_net_scale_tests; }
