# The whole test suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer (the `asan` preset), then the concurrency test
# under ThreadSanitizer (the `tsan` preset), with the trace hook replaced
# while commands run. Any report fails the step.
set -euo pipefail
. scripts/lib.sh
need_base
# The listing and search tests run their programs under umockdev-run,
# whose preloaded library comes before the sanitizer's runtime: that order
# is what they need, so the runtime is told not to refuse it.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:verify_asan_link_order=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$(jobs)"
# Python loads the instrumented library into an interpreter that is not, so
# its tests get the sanitizer runtime preloaded; the interpreter's own
# allocations at exit are not the library's, so leak detection is off there.
# The wheel's venv test adds nothing here that python_binding does not
# check; it runs in steps 10 and 15.
python_tests='^python_binding[.]|_py$'
ctest --preset asan -j "$(test_jobs)" -E "$python_tests|^python_binding_wheel$"
LD_PRELOAD="$(gcc -print-file-name=libasan.so)" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  ctest --preset asan -j "$(jobs)" -R "$python_tests"

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$(jobs)" --target velkar_soak_tests
# A bound, so a worker stuck waiting fails the step instead of hanging it.
timeout --kill-after=10 900 build/tsan/tests/soak/velkar_soak_tests --gtest_filter='Concurrency.*:TraceConcurrency.*:Soak.HangUp*:Soak.Device*:Soak.OneCorrupted*'
{ cmake --build --preset tsan -j "$(jobs)" --target velkar_net_scale_tests; timeout --kill-after=10 600 build/tsan/tests/net/velkar_net_scale_tests; }
