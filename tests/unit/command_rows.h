// Table rows for the behaviours every command shares, so that each family's
// test file lists its commands once and the checks run over all of them:
//  - CommandRow: the request frame, the pauses, the outputs of a valid
//    answer, and what a rejected answer, a damaged one, silence and an
//    unwritten byte do;
//  - ArgumentCheck: values on either side of each range check;
//  - SameFrame: two calls (a byte form and a hex form) that must write
//    identical requests.
// The tests themselves are in test_command_rows.cpp; family files
// instantiate them with their rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "api/velkar.h"
#include "tests/support/scripted_port.h"

namespace velkar::testing {

// The caller's storage for one call's outputs. It starts as a sentinel
// everywhere, so every byte the library writes, and every byte it should
// have left alone, shows when compared with an expected image.
struct Outputs {
  static constexpr std::uint8_t kSentinel = 0xCC;
  static constexpr std::size_t kSize = 48;
  alignas(8) unsigned char bytes[kSize];

  Outputs() { std::memset(bytes, kSentinel, sizeof bytes); }

  unsigned char* at(std::size_t off) { return bytes + off; }
  char* text(std::size_t off) { return reinterpret_cast<char*>(bytes + off); }
  unsigned short* u16(std::size_t off) { return reinterpret_cast<unsigned short*>(bytes + off); }
  unsigned int* u32(std::size_t off) { return reinterpret_cast<unsigned int*>(bytes + off); }
  int* i32(std::size_t off) { return reinterpret_cast<int*>(bytes + off); }

  // Builders of an expected image.
  void put(std::size_t off, const Bytes& b) { std::memcpy(bytes + off, b.data(), b.size()); }
  void put_text(std::size_t off, const std::string& s) {
    std::memcpy(bytes + off, s.data(), s.size());
  }
  void put_u16(std::size_t off, std::uint16_t v) { std::memcpy(bytes + off, &v, sizeof v); }
  void put_u32(std::size_t off, std::uint32_t v) { std::memcpy(bytes + off, &v, sizeof v); }

  Bytes image() const { return Bytes(bytes, bytes + kSize); }
};

// The body of the valid answer every row is given: status 0, an ignored
// byte, then at body position p (2 to 38) the byte 0x40 + p, so each output
// shows which positions it came from.
Bytes pattern_payload();
// `count` pattern bytes starting at body position `first`.
Bytes pattern(std::size_t first, std::size_t count);
// The upper-case hex text of those bytes.
std::string pattern_hex(std::size_t first, std::size_t count);

using Call = std::function<int(int handle, Outputs& out)>;
using Expect = std::function<void(Outputs& expected)>;

struct Row {
  const char* name;
  Call call;
  Bytes request;             // the exact frame written
  std::uint32_t pre_pause;   // 0 or 10 ms before the first byte
  std::uint32_t fail_pause;  // 0 or 1000 ms before a failure code
  int fail_code;
  bool write_check;  // the first byte not written ends the call
  Expect expect;     // outputs after the pattern answer; empty: none
};

struct ArgRow {
  const char* name;
  Call call;
  bool accepted;
  Bytes request;  // written when accepted
};

struct SamePair {
  const char* name;
  Call first;
  Call second;
};

class CommandRow : public ::testing::TestWithParam<Row> {
 protected:
  ScriptedPort port;
  int handle = port.open();
};

class ArgumentCheck : public ::testing::TestWithParam<ArgRow> {
 protected:
  ScriptedPort port;
  int handle = port.open();
};

class SameFrame : public ::testing::TestWithParam<SamePair> {
 protected:
  ScriptedPort port;
  int handle = port.open();
};

// Test names from the rows' names.
template <typename P>
std::string row_name(const ::testing::TestParamInfo<P>& info) {
  return info.param.name;
}

}  // namespace velkar::testing
