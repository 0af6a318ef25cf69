// Benchmarks of the library against its floor, the time the line and the
// fixed pauses take by themselves:
//   floor = pre-send pause + 10 bit times per byte moved (both directions)
// with the simulator's wire time on (9600 baud), or the pre-send pause alone
// with wire time off, where what is left over is the library's own
// overhead plus the pty and the simulator thread. Also: rf_init against its
// 550 ms of pauses plus four probes, a whole-card dump, the heap allocations
// per command (counted by the allocation hook, expected 0), and the pauses
// and time-outs themselves, measured against a bare pty peer. rf_get_status
// is also held against a bare client (bench/bare_client.c) on the same
// simulator, and rf_init's wait after the rate switch is timed from the
// switch frame to the first confirming probe as the simulator sees them
// (those two parts are bench_compare.cpp and bench_timing.cpp).
//
// `--syscall-run=KIND:N` instead makes N exchanges of one kind (read:
// rf_read, status: rf_get_status, bare: the bare client's status exchange)
// and exits, for bench/syscalls.sh to count system calls under strace.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bare_client.h"
#include "bench/bench_common.h"
#include "tests/support/alloc_count.h"

namespace {

using velkar::bench::kBaud;
using velkar::bench::Line;
using velkar::bench::median;
using velkar::bench::traced_bytes;
using velkar::bench::us_since;
using velkar::testing::thread_allocations;
using Clock = velkar::bench::Clock;

constexpr unsigned char kKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

double byte_us(int baud) { return 10.0 * 1e6 / baud; }

// One row of the result table.
struct Row {
  std::string name;
  bool wire;
  int exchanges;     // per measured call
  double floor_us;   // per measured call
  double median_us;  // per measured call
  double allocs;     // per exchange
};
std::vector<Row> g_rows;

struct Family {
  const char* name;
  int pre_ms;
  // Once per line, untimed: the state the command needs.
  void (*setup)(Line&);
  // The measured call; returns its result.
  int (*call)(Line&);
};

void no_setup(Line&) {}
void take_card(Line& l) {
  unsigned sn;
  rf_card(l.handle, 1, &sn);
}
void auth_sector1(Line& l) {
  take_card(l);
  rf_load_key(l.handle, 0, 1, kKey);
  rf_authentication(l.handle, 0, 1);
}
void value_block(Line& l) {
  auth_sector1(l);
  rf_initval(l.handle, 5, 100000);
}
void purse(Line& l) {
  take_card(l);
  rf_load_key(l.handle, 0, 0, kKey);
  rf_authentication(l.handle, 0, 0);
  rf_initval_ml(l.handle, 60000);
}

const Family kFamilies[] = {
    {"device: rf_beep", 10, no_setup, [](Line& l) { return rf_beep(l.handle, 1); }},
    {"device: rf_get_status", 0, no_setup,
     [](Line& l) {
       unsigned char s[14];
       return rf_get_status(l.handle, s);
     }},
    {"activation: rf_card", 10, no_setup,
     [](Line& l) {
       unsigned sn;
       return rf_card(l.handle, 1, &sn);
     }},
    {"keys: rf_load_key", 10, no_setup, [](Line& l) { return rf_load_key(l.handle, 0, 1, kKey); }},
    {"keys: rf_authentication", 10,
     [](Line& l) {
       take_card(l);
       rf_load_key(l.handle, 0, 1, kKey);
     },
     [](Line& l) { return rf_authentication(l.handle, 0, 1); }},
    {"blocks: rf_read", 10, auth_sector1,
     [](Line& l) {
       unsigned char d[16];
       return rf_read(l.handle, 4, d);
     }},
    {"blocks: rf_write", 10, auth_sector1,
     [](Line& l) {
       static const unsigned char d[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
       return rf_write(l.handle, 4, d);
     }},
    {"values: rf_readval", 0, value_block,
     [](Line& l) {
       int v;
       return rf_readval(l.handle, 5, &v);
     }},
    {"values: rf_increment", 0, value_block, [](Line& l) { return rf_increment(l.handle, 5, 1); }},
    {"combined: rf_HL_read", 10, [](Line& l) { rf_load_key(l.handle, 0, 1, kKey); },
     [](Line& l) {
       unsigned char d[16];
       unsigned sn;
       return rf_HL_read(l.handle, 1, 4, l.sim->card_serial(), d, &sn);
     }},
    {"16-bit: rf_readval_ml", 0, purse,
     [](Line& l) {
       unsigned short v;
       return rf_readval_ml(l.handle, &v);
     }},
};

// Bytes one call of a family moves, read off the simulator's trace.
int family_bytes(const Family& f) {
  Line line(false, kBaud, true);
  f.setup(line);
  line.take_lines();
  if (f.call(line) != RF_OK) return -1;
  return traced_bytes(line.take_lines());
}

void run_family(benchmark::State& state, const Family& f, bool wire) {
  const int bytes = family_bytes(f);
  Line line(wire);
  if (bytes < 0 || line.handle < 0) {
    state.SkipWithError("setup failed");
    return;
  }
  f.setup(line);
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(state.max_iterations));
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const std::uint64_t a0 = thread_allocations();
    const Clock::time_point t0 = Clock::now();
    const int r = f.call(line);
    const double us = us_since(t0);
    allocs += thread_allocations() - a0;
    if (r != RF_OK) {
      state.SkipWithError("command failed");
      return;
    }
    state.SetIterationTime(us / 1e6);
    times.push_back(us);
  }
  const double floor = f.pre_ms * 1000.0 + (wire ? bytes * byte_us(kBaud) : 0.0);
  const double med = median(times);
  state.counters["floor_us"] = floor;
  state.counters["overhead_us"] = med - floor;
  state.counters["bytes"] = bytes;
  state.counters["allocs"] = static_cast<double>(allocs) / static_cast<double>(times.size());
  g_rows.push_back({f.name, wire, 1, floor, med,
                    static_cast<double>(allocs) / static_cast<double>(times.size())});
}

// rf_init: 100 + 300 + 3 x 50 ms of pauses and four probes (the first at
// 9600, the other three at the target rate); the baud-switch frame goes out
// inside the pauses.
void run_init(benchmark::State& state, int target, bool wire) {
  int probe_bytes = 0;
  {
    Line line(false, kBaud, true);
    unsigned char s[14];
    rf_get_status(line.handle, s);  // any exchange, to let the line settle
    line.take_lines();
    rf_exit(line.handle);
    line.handle = rf_init_device(line.sim->slave_path().c_str(), target);
    if (line.handle < 0) {
      state.SkipWithError("rf_init failed");
      return;
    }
    std::vector<std::string> lines = line.take_lines();
    // Keep the probe frames: requests of code 0x13 and their answers.
    std::vector<std::string> probes;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind("<- A7 03 13", 0) == 0) {
        probes.push_back(lines[i]);
        for (std::size_t j = i + 1; j < lines.size(); ++j) {
          if (lines[j].rfind("-> ", 0) == 0) {
            probes.push_back(lines[j]);
            break;
          }
        }
      }
    }
    probe_bytes = traced_bytes(probes) / 4;
  }
  std::vector<double> times;
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto line = std::make_unique<Line>(wire);
    const std::string path = line->sim->slave_path();
    rf_exit(line->handle);
    line->handle = -1;
    state.ResumeTiming();
    const std::uint64_t a0 = thread_allocations();
    const Clock::time_point t0 = Clock::now();
    const int h = rf_init_device(path.c_str(), target);
    const double us = us_since(t0);
    allocs += thread_allocations() - a0;
    if (h < 0) {
      state.SkipWithError("rf_init failed");
      g_rows.push_back({"rf_init to " + std::to_string(target) + ": FAILED", wire, 4, 0, us, 0});
      return;
    }
    state.SetIterationTime(us / 1e6);
    times.push_back(us);
    state.PauseTiming();
    line->handle = h;
    line.reset();
    state.ResumeTiming();
  }
  const double floor =
      550e3 + (wire ? probe_bytes * byte_us(kBaud) + 3 * probe_bytes * byte_us(target) : 0.0);
  const double med = median(times);
  state.counters["floor_us"] = floor;
  state.counters["overhead_us"] = med - floor;
  g_rows.push_back({"rf_init to " + std::to_string(target), wire, 4, floor, med,
                    static_cast<double>(allocs) / static_cast<double>(times.size())});
}

// A whole 1 KiB card: rf_card, then for each of the 16 sectors load the
// key, authenticate and read its four blocks: 97 exchanges.
void run_dump(benchmark::State& state, bool wire) {
  const Family& card = kFamilies[2];
  const Family& load = kFamilies[3];
  const Family& auth = kFamilies[4];
  const Family& read = kFamilies[5];
  const double b = wire ? byte_us(kBaud) : 0.0;
  const double floor =
      card.pre_ms * 1e3 + family_bytes(card) * b +
      16 * (load.pre_ms * 1e3 + family_bytes(load) * b + auth.pre_ms * 1e3 +
            family_bytes(auth) * b + 4 * (read.pre_ms * 1e3 + family_bytes(read) * b));
  Line line(wire);
  std::vector<double> times;
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const std::uint64_t a0 = thread_allocations();
    const Clock::time_point t0 = Clock::now();
    unsigned sn;
    bool ok = rf_card(line.handle, 1, &sn) == RF_OK;
    for (int s = 0; s < 16 && ok; ++s) {
      ok = rf_load_key(line.handle, 0, static_cast<unsigned char>(s), kKey) == RF_OK &&
           rf_authentication(line.handle, 0, static_cast<unsigned char>(s)) == RF_OK;
      for (int i = 0; i < 4 && ok; ++i) {
        unsigned char d[16];
        ok = rf_read(line.handle, static_cast<unsigned char>(4 * s + i), d) == RF_OK;
      }
    }
    const double us = us_since(t0);
    allocs += thread_allocations() - a0;
    if (!ok) {
      state.SkipWithError("dump failed");
      return;
    }
    state.SetIterationTime(us / 1e6);
    times.push_back(us);
  }
  const double med = median(times);
  state.counters["floor_us"] = floor;
  state.counters["overhead_us"] = med - floor;
  g_rows.push_back({"dump of a 1 KiB card", wire, 97, floor, med,
                    static_cast<double>(allocs) / static_cast<double>(times.size()) / 97});
}

void print_tables() {
  std::printf("\n## Exchanges against their floor\n\n");
  std::printf(
      "| what | wire time | floor (us) | median (us) | overhead (us) | ratio | heap allocations "
      "per exchange |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|\n");
  for (const Row& r : g_rows) {
    char ratio[32];
    if (r.floor_us > 0) {
      std::snprintf(ratio, sizeof ratio, "%.3f", r.median_us / r.floor_us);
    } else {
      std::snprintf(ratio, sizeof ratio, "-");
    }
    const double per = r.exchanges;
    std::printf("| %s | %s | %.0f | %.0f | %.0f (%.0f per exchange) | %s | %.2f |\n",
                r.name.c_str(), r.wire ? "on, 9600" : "off", r.floor_us, r.median_us,
                r.median_us - r.floor_us, (r.median_us - r.floor_us) / per, ratio, r.allocs);
  }
  velkar::bench::print_timing();
  velkar::bench::print_comparisons();
}

// N exchanges of one kind ("read", "status" or "bare", see the top) on the
// main thread, with wire time off, for counting system calls. Prints the
// bytes they moved. Everything but the exchanges themselves is the same
// for N = 0, so that run's count is the rest of the program's.
int syscall_run(const char* arg) {
  const char* colon = std::strchr(arg, ':');
  const std::string kind = colon != nullptr ? std::string(arg, colon) : std::string();
  const int n = colon != nullptr ? std::atoi(colon + 1) : -1;
  if ((kind != "read" && kind != "status" && kind != "bare") || n < 0) {
    std::fprintf(stderr, "--syscall-run=KIND:N, KIND read, status or bare\n");
    return 2;
  }
  if (kind == "bare") {
    Line line(false);
    if (line.handle < 0) return 1;
    rf_exit(line.handle);
    line.handle = -1;
    const int fd = bare_open(line.sim->slave_path().c_str());
    if (fd < 0) return 1;
    bare_guard_start(10);
    long bytes = 0;
    unsigned char frame[64];
    for (int i = 0; i < n; ++i) {
      const int r = bare_status(fd, frame, sizeof frame);
      if (r < 0) return 1;
      bytes += 4 + r;
    }
    bare_guard_stop();
    bare_close(fd);
    std::printf("exchanges %d bytes %ld\n", n, bytes);
    return 0;
  }
  const Family& f = kind == "read" ? kFamilies[5] : kFamilies[1];
  const int bytes = family_bytes(f);
  Line line(false);
  if (bytes < 0 || line.handle < 0) return 1;
  f.setup(line);
  for (int i = 0; i < n; ++i) {
    if (f.call(line) != RF_OK) return 1;
  }
  std::printf("exchanges %d bytes %d\n", n, n * bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that only the bare client's thread can be
  // woken by its guard.
  bare_guard_init();
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--syscall-run=", 14) == 0) return syscall_run(argv[i] + 14);
  }
  for (const Family& f : kFamilies) {
    for (bool wire : {false, true}) {
      benchmark::RegisterBenchmark((std::string(f.name) + (wire ? " (wire)" : "")).c_str(),
                                   [&f, wire](benchmark::State& s) { run_family(s, f, wire); })
          ->UseManualTime()
          ->Iterations(wire ? 20 : 200)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  velkar::bench::register_comparisons();
  for (bool wire : {false, true}) {
    for (int target : {9600, 19200}) {
      benchmark::RegisterBenchmark(
          ("rf_init to " + std::to_string(target) + (wire ? " (wire)" : "")).c_str(),
          [target, wire](benchmark::State& s) { run_init(s, target, wire); })
          ->UseManualTime()
          ->Iterations(3)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("dump 1 KiB card", [](benchmark::State& s) { run_dump(s, false); })
      ->UseManualTime()
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("dump 1 KiB card (wire)",
                               [](benchmark::State& s) { run_dump(s, true); })
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  velkar::bench::register_timing();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_tables();
  return 0;
}
