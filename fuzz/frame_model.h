// A second, deliberately plain statement of how a response is received, for
// the fuzzers to hold the library against: bytes are taken one at a time as
// the port delivers them, and a byte that is not there costs one read
// time-out and changes nothing.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frame/frame.h"

namespace velkar::fuzz {

struct Expected {
  bool started = false;   // a start byte among the first five bytes
  bool check_ok = false;  // every byte came and the check byte matched (never for L > 39)
  bool ok = false;        // check byte matched and status 0
  int timeouts = 0;       // reads that found no byte
  std::size_t taken = 0;  // bytes taken off the line; the rest stay queued
  std::uint8_t body[frame::kBodySize];
};

inline Expected model(const std::vector<std::uint8_t>& in, std::uint8_t fill) {
  Expected e;
  std::memset(e.body, fill, sizeof e.body);
  std::size_t pos = 0;
  auto next = [&](std::uint8_t& dst) {
    if (pos < in.size()) {
      dst = in[pos++];
      e.taken = pos;
    } else {
      ++e.timeouts;
    }
  };
  std::uint8_t start = 0;
  for (int i = 0; i < frame::kStartSearch && start != frame::kStart; ++i) next(start);
  if (start != frame::kStart) return e;
  e.started = true;
  std::uint8_t length = 0;
  next(length);
  const std::size_t reads = length + 1u < frame::kBodySize ? length + 1u : frame::kBodySize;
  for (std::size_t i = 0; i < reads; ++i) next(e.body[i]);
  // A frame with a byte that never came is refused whatever its bytes XOR to.
  if (length >= frame::kBodySize || e.timeouts != 0) return e;
  std::uint8_t x = frame::kStart ^ length;
  for (std::size_t i = 0; i < length; ++i) x = static_cast<std::uint8_t>(x ^ e.body[i]);
  e.check_ok = x == e.body[length];
  e.ok = e.check_ok && e.body[0] == 0;
  return e;
}

}  // namespace velkar::fuzz

#define REQUIRE(c)          \
  do {                      \
    if (!(c)) std::abort(); \
  } while (0)
