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
// switch frame to the first confirming probe as the simulator sees them.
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
#include "bench/stats.h"
#include "sim/simulator.h"
#include "tests/soak/raw_peer.h"
#include "tests/support/alloc_count.h"
#include "velkar.h"

namespace {

using velkar::bench::Clock;
using velkar::bench::median;
using velkar::bench::percentile;
using velkar::bench::us_since;
using Bytes = std::vector<std::uint8_t>;
using velkar::testing::frame_around;
using velkar::testing::thread_allocations;

constexpr int kBaud = 9600;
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
        const Clock::time_point at = Clock::now();
        std::lock_guard<std::mutex> lock(mu);
        lines.push_back(line);
        stamps.push_back(at);
      };
    }
    sim = std::make_unique<velkar::sim::Simulator>(o);
    if (sim->start()) handle = rf_open_device(sim->slave_path().c_str(), baud);
  }
  ~Line() {
    if (handle >= 0) rf_exit(handle);
  }
  std::vector<std::string> take_lines() { return take_stamped_lines().first; }
  // The trace lines with the time each reached the sink.
  std::pair<std::vector<std::string>, std::vector<Clock::time_point>> take_stamped_lines() {
    std::lock_guard<std::mutex> lock(mu);
    std::pair<std::vector<std::string>, std::vector<Clock::time_point>> out;
    out.first.swap(lines);
    out.second.swap(stamps);
    return out;
  }
  std::unique_ptr<velkar::sim::Simulator> sim;
  int handle = -1;
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<Clock::time_point> stamps;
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
  if (line.handle < 0) {
    state.SkipWithError("setup failed");
    return;
  }
  const std::string path = line.sim->slave_path();
  rf_exit(line.handle);
  line.handle = -1;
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
  if (line.handle < 0) {
    state.SkipWithError("setup failed");
    return;
  }
  const std::string path = line.sim->slave_path();
  rf_exit(line.handle);
  line.handle = -1;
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
  print_status_comparison();
  print_trace_comparison();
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
  benchmark::RegisterBenchmark("rf_get_status against a bare client", run_status_vs_bare)
      ->UseManualTime()
      ->Iterations(20)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("rf_get_status with a trace hook", run_status_traced)
      ->UseManualTime()
      ->Iterations(20)
      ->Unit(benchmark::kMillisecond);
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

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_tables();
  return 0;
}
