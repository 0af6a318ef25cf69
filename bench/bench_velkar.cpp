// Benchmarks of the library against its floor, the time the line and the
// fixed pauses take by themselves:
//   floor = pre-send pause + 10 bit times per byte moved (both directions)
// with the simulator's wire time on (9600 baud), or the pre-send pause alone
// with wire time off, where what is left over is the library's own
// overhead plus the pty and the simulator thread. Also: rf_init against its
// 550 ms of pauses plus four probes, a whole-card dump, the heap allocations
// per command (counted by the allocation hook, expected 0), and the pauses
// and time-outs themselves, measured against a bare pty peer.
//
// `--syscall-run=N` instead makes N exchanges and exits, for
// bench/syscalls.sh to count system calls under strace.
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
#include <vector>

#include "alloc_count.h"
#include "raw_peer.h"
#include "simulator.h"
#include "velkar.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using velkar::testing::thread_allocations;
using velkar::testing::frame_around;

constexpr int kBaud = 9600;
constexpr unsigned char kKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

double byte_us(int baud) { return 10.0 * 1e6 / baud; }

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One row of the result table.
struct Row {
  std::string name;
  bool wire;
  int exchanges;        // per measured call
  double floor_us;      // per measured call
  double median_us;     // per measured call
  double allocs;        // per exchange
};
std::vector<Row> g_rows;

struct TimingRow {
  std::string name;
  double expected_ms, min_ms, median_ms, max_ms;
};
std::vector<TimingRow> g_timing;

// A simulator with the port open on it.
struct Line {
  explicit Line(bool wire, int baud = kBaud, bool trace = false) {
    velkar::sim::Options o;
    o.wire_time = wire;
    o.baud = baud;
    o.trace = trace;
    if (trace) {
      o.trace_sink = [this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mu);
        lines.push_back(line);
      };
    }
    sim = std::make_unique<velkar::sim::Simulator>(o);
    if (sim->start()) handle = rf_open_device(sim->slave_path().c_str(), baud);
  }
  ~Line() {
    if (handle >= 0) rf_exit(handle);
  }
  std::vector<std::string> take_lines() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    out.swap(lines);
    return out;
  }
  std::unique_ptr<velkar::sim::Simulator> sim;
  int handle = -1;
  std::mutex mu;
  std::vector<std::string> lines;
};

// Bytes of the frames in trace lines ("<- A7 02 ..  decode"), both ways.
int traced_bytes(const std::vector<std::string>& lines) {
  int n = 0;
  for (const std::string& l : lines) {
    if (l.rfind("<- ", 0) != 0 && l.rfind("-> ", 0) != 0) continue;
    const std::size_t end = l.find("  ", 3);
    const std::string hex = l.substr(3, end == std::string::npos ? std::string::npos : end - 3);
    n += static_cast<int>((hex.size() + 1) / 3);
  }
  return n;
}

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
    {"combined: rf_HL_read", 10,
     [](Line& l) { rf_load_key(l.handle, 0, 1, kKey); },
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
  const double floor = card.pre_ms * 1e3 + family_bytes(card) * b +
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

void print_tables() {
  std::printf("\n## Exchanges against their floor\n\n");
  std::printf("| what | wire time | floor (us) | median (us) | overhead (us) | ratio | heap allocations per exchange |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|\n");
  for (const Row& r : g_rows) {
    char ratio[32];
    if (r.floor_us > 0) {
      std::snprintf(ratio, sizeof ratio, "%.3f", r.median_us / r.floor_us);
    } else {
      std::snprintf(ratio, sizeof ratio, "-");
    }
    const double per = r.exchanges;
    std::printf("| %s | %s | %.0f | %.0f | %.0f (%.0f per exchange) | %s | %.2f |\n", r.name.c_str(),
                r.wire ? "on, 9600" : "off", r.floor_us, r.median_us, r.median_us - r.floor_us,
                (r.median_us - r.floor_us) / per, ratio, r.allocs);
  }
  std::printf("\n## Pauses and time-outs\n\n");
  std::printf("| what | expected (ms) | min (ms) | median (ms) | max (ms) | median off by |\n");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  for (const TimingRow& t : g_timing) {
    char off[32];
    if (t.expected_ms > 0) {
      std::snprintf(off, sizeof off, "%+.1f %%", 100.0 * (t.median_ms - t.expected_ms) / t.expected_ms);
    } else {
      std::snprintf(off, sizeof off, "-");
    }
    std::printf("| %s | %.0f | %.3f | %.3f | %.3f | %s |\n", t.name.c_str(), t.expected_ms, t.min_ms,
                t.median_ms, t.max_ms, off);
  }
}

// N rf_read exchanges on the main thread, with wire time off, for counting
// system calls. Prints the bytes they moved.
int syscall_run(int n) {
  const Family& f = kFamilies[5];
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
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--syscall-run=", 14) == 0) return syscall_run(std::atoi(argv[i] + 14));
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
      ->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("dump 1 KiB card (wire)", [](benchmark::State& s) { run_dump(s, true); })
      ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("pre-send pause", run_pre_pause)
      ->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("failure pause", run_fail_pause)
      ->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("read time-out", run_read_timeout)
      ->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_tables();
  return 0;
}
