// bench_velkar's timings of the fixed waits: the pre-send pause, the
// failure pause and the read time-out against a bare pty peer that answers
// at once, and the wait after the rate switch against the simulator.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "tests/soak/raw_peer.h"

namespace velkar::bench {

namespace {

using Bytes = std::vector<std::uint8_t>;
using velkar::testing::frame_around;

struct TimingRow {
  std::string name;
  double expected_ms, min_ms, median_ms, max_ms;
};
std::vector<TimingRow> g_timing;

// The pauses and the read time-out, against a bare peer that answers at
// once: the pre-send pause from the call to the request's first byte, the
// failure pause from the damaged answer to the return, and one read
// time-out as GetSN waiting for a body byte that never comes.
void record_timing(benchmark::State& state, const char* name, double expected_ms,
                   std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = median(ms);
  g_timing.push_back({name, expected_ms, ms.front(), median(ms), ms.back()});
}

void run_pre_pause(benchmark::State& state) {
  std::mutex mu;
  Clock::time_point first{};
  velkar::testing::RawPeer peer;
  peer.start([&](const Bytes&, Clock::time_point t) {
    std::lock_guard<std::mutex> lock(mu);
    first = t;
    return velkar::testing::RawPeer::Reply{frame_around({0x00, 0x14}), -1};
  });
  const int h = rf_open_device(peer.slave_path().c_str(), kBaud);
  std::vector<double> ms;
  std::vector<double> rest;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    const int r = rf_beep(h, 1);
    const Clock::time_point end = Clock::now();
    if (r != RF_OK) {
      state.SkipWithError("rf_beep failed");
      break;
    }
    std::lock_guard<std::mutex> lock(mu);
    const double d = std::chrono::duration<double, std::milli>(first - t0).count();
    state.SetIterationTime(d / 1e3);
    ms.push_back(d);
    rest.push_back(std::chrono::duration<double, std::milli>(end - first).count());
  }
  rf_exit(h);
  record_timing(state, "pre-send pause (call to first request byte)", 10, ms);
  // What the exchange takes once the pause is over, against a peer that
  // answers at once: the library's part after the pause.
  record_timing(state, "rest of that exchange (first request byte to return)", 0, rest);
}

void run_fail_pause(benchmark::State& state) {
  velkar::testing::RawPeer peer;
  peer.start([&](const Bytes&, Clock::time_point) {
    return velkar::testing::RawPeer::Reply{frame_around({0x01, 0x14}), -1};  // status 1
  });
  const int h = rf_open_device(peer.slave_path().c_str(), kBaud);
  std::vector<double> ms;
  for (auto _ : state) {
    const int r = rf_beep(h, 1);
    const Clock::time_point end = Clock::now();
    if (r != RF_FAIL) {
      state.SkipWithError("rf_beep did not fail");
      break;
    }
    const double d = std::chrono::duration<double, std::milli>(end - peer.last_reply()).count();
    state.SetIterationTime(d / 1e3);
    ms.push_back(d);
  }
  rf_exit(h);
  record_timing(state, "failure pause (damaged answer to return)", 1000, ms);
}

void run_read_timeout(benchmark::State& state) {
  velkar::testing::RawPeer peer;
  peer.start([](const Bytes&, Clock::time_point) { return velkar::testing::RawPeer::Reply{}; });
  const int h = rf_open_device(peer.slave_path().c_str(), kBaud);
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    // A start byte and a length byte of 0: GetSN then waits for the one
    // body byte, which never comes, and fails without a pause.
    peer.send({0xA7, 0x00});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state.ResumeTiming();
    unsigned sn;
    const Clock::time_point t0 = Clock::now();
    const int r = GetSN(h, &sn);
    const double d = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (r != RF_FAIL) {
      state.SkipWithError("GetSN did not fail");
      break;
    }
    state.SetIterationTime(d / 1e3);
    ms.push_back(d);
  }
  rf_exit(h);
  record_timing(state, "read time-out (one byte that never comes)", 200, ms);
}

// rf_init to 19200 against the simulator: the time from the rate-switch
// frame to the first confirming probe, each as the simulator's thread read
// it (its trace, stamped as it arrives). The library waits 300 ms from when
// its frame has left the port; on a pty that is as soon as it is written,
// with or without the simulator's wire time, which the simulator models on
// its side of the line only.
void run_switch_gap(benchmark::State& state, bool wire) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto line = std::make_unique<Line>(wire, kBaud, true);
    if (line->handle < 0) {
      state.SkipWithError("setup failed");
      return;
    }
    const std::string path = line->sim->slave_path();
    rf_exit(line->handle);
    line->handle = rf_init_device(path.c_str(), 19200);
    if (line->handle < 0) {
      state.SkipWithError("rf_init failed");
      return;
    }
    const auto stamped = line->take_stamped_lines();
    const std::vector<std::string>& lines = stamped.first;
    std::size_t sw = 0;
    while (sw < lines.size() && lines[sw].rfind("<- A7 02 15", 0) != 0) ++sw;
    std::size_t probe = sw + 1;
    while (probe < lines.size() && lines[probe].rfind("<- A7 03 13", 0) != 0) ++probe;
    if (probe >= lines.size()) {
      state.SkipWithError("no switch frame and probe after it in the trace");
      return;
    }
    const double d =
        std::chrono::duration<double, std::milli>(stamped.second[probe] - stamped.second[sw])
            .count();
    state.SetIterationTime(d / 1e3);
    ms.push_back(d);
  }
  record_timing(state,
                wire ? "rate switch: switch frame to first probe (wire time on)"
                     : "rate switch: switch frame to first probe (wire time off)",
                300, ms);
}

}  // namespace

void register_timing() {
  benchmark::RegisterBenchmark("pre-send pause", run_pre_pause)
      ->UseManualTime()
      ->Iterations(30)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("failure pause", run_fail_pause)
      ->UseManualTime()
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("read time-out", run_read_timeout)
      ->UseManualTime()
      ->Iterations(10)
      ->Unit(benchmark::kMillisecond);
  for (bool wire : {false, true}) {
    benchmark::RegisterBenchmark(
        wire ? "rate switch to first probe (wire)" : "rate switch to first probe",
        [wire](benchmark::State& s) { run_switch_gap(s, wire); })
        ->UseManualTime()
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
  }
}

void print_timing() {
  std::printf("\n## Pauses and time-outs\n\n");
  std::printf("| what | expected (ms) | min (ms) | median (ms) | max (ms) | median off by |\n");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  for (const TimingRow& t : g_timing) {
    char off[32];
    if (t.expected_ms > 0) {
      std::snprintf(off, sizeof off, "%+.1f %%",
                    100.0 * (t.median_ms - t.expected_ms) / t.expected_ms);
    } else {
      std::snprintf(off, sizeof off, "-");
    }
    std::printf("| %s | %.0f | %.3f | %.3f | %.3f | %s |\n", t.name.c_str(), t.expected_ms,
                t.min_ms, t.median_ms, t.max_ms, off);
  }
}

}  // namespace velkar::bench
