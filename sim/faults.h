// Fault injection: which request is hit by which fault, and what a fault
// does to the answer. Pure; the line applies the timing and the hang-up.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sim/protocol.h"

namespace velkar::sim {

enum class FaultKind : std::uint8_t {
  None,
  Noise,        // `param` bytes (default 3) other than the start byte before the frame
  BadCheck,     // the check byte is wrong
  ErrorStatus,  // the request is not carried out; status `param` (default 0x10)
  Silence,      // the request is lost: not carried out, not answered
  SlowBytes,    // each byte of the answer `param` ms (default 250) after the one before
  Surplus,      // `param` bytes (default 5: a stale valid frame) after the frame
  LongLength,   // the length byte says `param` (default 60, above 39), and that many bytes follow
  HangUp,       // the request is not answered and the line hangs up
};

constexpr int kEveryCommand = -1;

struct Fault {
  FaultKind kind = FaultKind::None;
  int param = 0;  // 0: the kind's default
};

// "noise", "badcheck", "error", "silence", "slow", "surplus", "long",
// "hangup".
const char* fault_name(FaultKind kind);
bool parse_fault_kind(const std::string& name, FaultKind& kind);

// Whether the reader carries the request out under this fault.
bool executes(FaultKind kind);

struct Shaped {
  Bytes bytes;            // what goes on the line
  int byte_delay_ms = 0;  // before each byte
  bool hang_up = false;
};

// The answer as the fault leaves it. `reply` is the reader's frame (empty
// when it did not answer); `code` the request's command code.
Shaped shape(const Bytes& reply, const Fault& fault, std::uint8_t code);

class FaultPlan {
 public:
  void add(int code, Fault fault, int times);
  void random(std::uint32_t seed, int percent, std::vector<FaultKind> kinds);
  void clear();
  // The fault for the next request with this code (None for most).
  Fault pick(std::uint8_t code);

 private:
  struct Rule {
    int code;
    Fault fault;
    int times;  // -1: unlimited
  };
  std::vector<Rule> rules_;
  std::mt19937 rng_{1};
  int percent_ = 0;
  std::vector<FaultKind> kinds_;
};

}  // namespace velkar::sim
