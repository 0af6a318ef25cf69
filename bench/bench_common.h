// What the benchmark programs' parts share: the simulator with a port open
// on it, and the frames' bytes read off its trace.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bench/stats.h"
#include "sim/simulator.h"
#include "velkar.h"

namespace velkar::bench {

constexpr int kBaud = 9600;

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
  // Closes the port and gives the pty's path, for a client that opens the
  // line itself; "" when the simulator did not start.
  std::string free_line() {
    if (handle < 0) return "";
    rf_exit(handle);
    handle = -1;
    return sim->slave_path();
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
inline int traced_bytes(const std::vector<std::string>& lines) {
  int n = 0;
  for (const std::string& l : lines) {
    if (l.rfind("<- ", 0) != 0 && l.rfind("-> ", 0) != 0) continue;
    const std::size_t end = l.find("  ", 3);
    const std::string hex = l.substr(3, end == std::string::npos ? std::string::npos : end - 3);
    n += static_cast<int>((hex.size() + 1) / 3);
  }
  return n;
}

// bench_compare.cpp: rf_get_status against the bare client, and with a
// trace hook against none.
void register_comparisons();
void print_comparisons();

// bench_timing.cpp: the pauses, the read time-out and the wait after the
// rate switch.
void register_timing();
void print_timing();

}  // namespace velkar::bench
