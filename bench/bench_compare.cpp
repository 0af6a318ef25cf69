// bench_velkar's comparisons of rf_get_status: against the bare client
// (bench/bare_client.c) on one simulator, and with a trace hook installed
// against none.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench/bare_client.h"
#include "bench/bench_common.h"

namespace velkar::bench {

namespace {

// rf_get_status against the bare client on one simulator, wire time off.
// Rounds of kStatusBlock exchanges: in each, the library's block and the
// bare client's block, each on the port opened afresh (the two cannot share
// a terminal's settings), the one that goes first alternating, so that a
// change in the machine's load reaches both alike. Every round also checks
// that both got the same 14 status bytes.
constexpr int kStatusBlock = 250;
constexpr int kStatusAnswer = 19;  // A7 L, status, code, 14 status bytes, check

struct StatusComparison {
  std::vector<double> library_us;
  std::vector<double> bare_us;
};
StatusComparison g_status;

bool library_status_block(const std::string& path, std::vector<double>& us,
                          unsigned char (&status)[14]) {
  const int h = rf_open_device(path.c_str(), kBaud);
  if (h < 0) return false;
  bool ok = true;
  for (int i = 0; i < kStatusBlock && ok; ++i) {
    const Clock::time_point t0 = Clock::now();
    ok = rf_get_status(h, status) == RF_OK;
    const double d = us_since(t0);
    if (ok) us.push_back(d);
  }
  rf_exit(h);
  return ok;
}

bool bare_status_block(const std::string& path, std::vector<double>& us,
                       unsigned char (&frame)[64]) {
  const int fd = bare_open(path.c_str());
  if (fd < 0) return false;
  bare_guard_start(10);
  bool ok = true;
  for (int i = 0; i < kStatusBlock && ok; ++i) {
    const Clock::time_point t0 = Clock::now();
    ok = bare_status(fd, frame, sizeof frame) == kStatusAnswer;
    const double d = us_since(t0);
    if (ok) us.push_back(d);
  }
  bare_guard_stop();
  bare_close(fd);
  return ok;
}

// Whether the bare client's answer is a sound status answer carrying the
// same status bytes as the library's.
bool same_status(const unsigned char (&frame)[64], const unsigned char (&status)[14]) {
  unsigned char x = 0;
  for (int i = 0; i < kStatusAnswer - 1; ++i) x = static_cast<unsigned char>(x ^ frame[i]);
  return frame[1] == kStatusAnswer - 3 && frame[2] == 0 && frame[3] == 0x11 &&
         x == frame[kStatusAnswer - 1] && std::memcmp(frame + 4, status, sizeof status) == 0;
}

void run_status_vs_bare(benchmark::State& state) {
  Line line(false);
  const std::string path = line.free_line();
  if (path.empty()) {
    state.SkipWithError("setup failed");
    return;
  }
  std::vector<double> lib;
  std::vector<double> bare;
  const std::size_t total = static_cast<std::size_t>(state.max_iterations) * kStatusBlock;
  lib.reserve(total);
  bare.reserve(total);
  bool library_first = true;
  for (auto _ : state) {
    const std::size_t l0 = lib.size();
    const std::size_t b0 = bare.size();
    unsigned char status[14] = {};
    unsigned char frame[64] = {};
    bool ok;
    if (library_first) {
      ok = library_status_block(path, lib, status) && bare_status_block(path, bare, frame);
    } else {
      ok = bare_status_block(path, bare, frame) && library_status_block(path, lib, status);
    }
    library_first = !library_first;
    if (!ok || !same_status(frame, status)) {
      state.SkipWithError("a status exchange failed or the two answers differ");
      return;
    }
    double sum = 0;
    for (std::size_t i = l0; i < lib.size(); ++i) sum += lib[i];
    for (std::size_t i = b0; i < bare.size(); ++i) sum += bare[i];
    state.SetIterationTime(sum / 1e6);
  }
  state.counters["library_median_us"] = median(lib);
  state.counters["bare_median_us"] = median(bare);
  state.counters["difference_us"] = median(lib) - median(bare);
  g_status = {std::move(lib), std::move(bare)};
}

// rf_get_status with no trace against rf_get_status with a trace hook
// installed (one that counts the frames: the cost is the library's, not a
// hook's printing), on one simulator, wire time off, blocks alternating as
// above.
struct TraceComparison {
  std::vector<double> off_us;
  std::vector<double> hook_us;
  long frames = 0;
};
TraceComparison g_trace;

void VELKAR_CALL count_frames(void* context, int, int, const unsigned char*, int, rf_time_ns) {
  ++*static_cast<long*>(context);
}

void run_status_traced(benchmark::State& state) {
  Line line(false);
  const std::string path = line.free_line();
  if (path.empty()) {
    state.SkipWithError("setup failed");
    return;
  }
  TraceComparison t;
  bool off_first = true;
  for (auto _ : state) {
    const std::size_t o0 = t.off_us.size();
    const std::size_t h0 = t.hook_us.size();
    unsigned char status[14] = {};
    bool ok = true;
    for (int half = 0; half < 2 && ok; ++half) {
      const bool hooked = (half == 0) != off_first;
      if (hooked) rf_set_trace(&count_frames, &t.frames, 0);
      ok = library_status_block(path, hooked ? t.hook_us : t.off_us, status);
      if (hooked) rf_set_trace(nullptr, nullptr, 0);
    }
    off_first = !off_first;
    if (!ok) {
      state.SkipWithError("a status exchange failed");
      return;
    }
    double sum = 0;
    for (std::size_t i = o0; i < t.off_us.size(); ++i) sum += t.off_us[i];
    for (std::size_t i = h0; i < t.hook_us.size(); ++i) sum += t.hook_us[i];
    state.SetIterationTime(sum / 1e6);
  }
  state.counters["off_median_us"] = median(t.off_us);
  state.counters["hook_median_us"] = median(t.hook_us);
  g_trace = std::move(t);
}

void print_trace_comparison() {
  const TraceComparison& t = g_trace;
  if (t.off_us.empty() || t.hook_us.empty()) return;
  std::printf("\n## rf_get_status with and without a trace hook (wire time off, rounds of %d)\n\n",
              kStatusBlock);
  std::printf("| trace | exchanges | min (us) | median (us) | p90 (us) |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  const auto row = [](const char* name, const std::vector<double>& v) {
    std::printf("| %s | %zu | %.1f | %.1f | %.1f |\n", name, v.size(),
                *std::min_element(v.begin(), v.end()), median(v), percentile(v, 90));
  };
  row("none", t.off_us);
  row("a hook that counts frames", t.hook_us);
  std::printf("| hook minus none | | | %.1f | %.1f |\n", median(t.hook_us) - median(t.off_us),
              percentile(t.hook_us, 90) - percentile(t.off_us, 90));
  std::printf("\nFrames the hook saw: %ld (2 per exchange: %s)\n", t.frames,
              static_cast<std::size_t>(t.frames) == 2 * t.hook_us.size() ? "yes" : "NO");
}

void print_status_comparison() {
  const std::vector<double>& lib = g_status.library_us;
  const std::vector<double>& bare = g_status.bare_us;
  if (lib.empty() || bare.empty()) return;
  std::printf("\n## rf_get_status against a bare client (wire time off, rounds of %d)\n\n",
              kStatusBlock);
  std::printf("| client | exchanges | min (us) | median (us) | p90 (us) |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  const auto row = [](const char* name, const std::vector<double>& v) {
    std::printf("| %s | %zu | %.1f | %.1f | %.1f |\n", name, v.size(),
                *std::min_element(v.begin(), v.end()), median(v), percentile(v, 90));
  };
  row("library: rf_get_status", lib);
  row("bare client: one write, blocking reads", bare);
  std::printf(
      "| library minus bare client | | %.1f | %.1f | %.1f |\n",
      *std::min_element(lib.begin(), lib.end()) - *std::min_element(bare.begin(), bare.end()),
      median(lib) - median(bare), percentile(lib, 90) - percentile(bare, 90));
}

}  // namespace

void register_comparisons() {
  benchmark::RegisterBenchmark("rf_get_status against a bare client", run_status_vs_bare)
      ->UseManualTime()
      ->Iterations(20)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("rf_get_status with a trace hook", run_status_traced)
      ->UseManualTime()
      ->Iterations(20)
      ->Unit(benchmark::kMillisecond);
}

void print_comparisons() {
  print_status_comparison();
  print_trace_comparison();
}

}  // namespace velkar::bench
