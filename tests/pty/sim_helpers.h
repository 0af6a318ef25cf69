// Small helpers shared by the simulator's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "sim/protocol.h"
#include "sim/reader.h"

namespace velkar::simtest {

using sim::Bytes;

inline Bytes request(std::uint8_t code, const Bytes& data) {
  Bytes f{sim::kStart, static_cast<std::uint8_t>(data.size() + 1), code};
  f.insert(f.end(), data.begin(), data.end());
  f.push_back(sim::xor_of(f.data(), f.size()));
  return f;
}

// Whether `done()` comes true within `limit`, looking every millisecond.
// For what another thread does "soon": a bound against a hang, generous for
// a busy machine, instead of a sleep that guesses how soon.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

inline Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The reader engine with shortcuts for the usual steps.
class EngineTest : public ::testing::Test {
 protected:
  sim::Reader reader{9600, false};

  // The whole response frame; checks that it is one well-formed frame.
  Bytes exchange(std::uint8_t code, const Bytes& data) {
    const Bytes f = request(code, data);
    const Bytes r = reader.handle(f.data(), f.size());
    EXPECT_GE(r.size(), 5u) << "no answer to code " << int(code);
    if (r.size() >= 5) {
      EXPECT_EQ(r[0], sim::kStart);
      EXPECT_EQ(r[1] + 3u, r.size());
      EXPECT_EQ(sim::xor_of(r.data(), r.size() - 1), r.back());
      EXPECT_EQ(r[3], code) << "body position 1 names the command";
    }
    return r;
  }
  std::uint8_t status(std::uint8_t code, const Bytes& data) {
    const Bytes r = exchange(code, data);
    return r.size() >= 3 ? r[2] : 0xFF;
  }
  // Body positions 2 onward.
  Bytes payload(std::uint8_t code, const Bytes& data) {
    const Bytes r = exchange(code, data);
    EXPECT_EQ(r.size() >= 3 ? r[2] : 0xFF, sim::kOk) << "code " << int(code);
    if (r.size() < 5) return {};
    return Bytes(r.begin() + 4, r.end() - 1);
  }
  void take_up() { ASSERT_EQ(status(0x01, {0x01}), sim::kOk); }
  std::uint8_t authenticate(std::uint8_t mode, std::uint8_t sector, const Bytes& key) {
    EXPECT_EQ(status(0x05, cat({{mode, sector}, key})), sim::kOk);
    return status(0x09, {mode, sector});
  }
};

}  // namespace velkar::simtest
