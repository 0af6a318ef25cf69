// The fault soak: many exchanges against the simulated reader while it is
// told, exchange by exchange, to damage its answers. Every call must give
// the result its fault calls for, return within its time bound and never
// report RF_OK for a damaged frame; the process holds the same descriptors
// at the end. The run is seeded; the seed is printed, and
// VELKAR_SOAK_SEED=<seed> repeats it. VELKAR_SOAK_EXCHANGES sets the
// exchanges per shard (the long form raises it).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "sim/simulator.h"
#include "tests/soak/raw_peer.h"
#include "velkar.h"

namespace {

using Clock = std::chrono::steady_clock;
using velkar::sim::Fault;
using velkar::sim::FaultKind;
using velkar::testing::frame_around;
using velkar::testing::open_descriptors;
using velkar::testing::RawPeer;
using Bytes = std::vector<std::uint8_t>;

constexpr int kReadTimeoutMs = 200;
constexpr int kStartReads = 5;
// What a loaded machine may add to a call beyond its bound.
constexpr int kSlackMs = 400;
constexpr int kSlowByteMs = 15;  // below the read time-out: slow, not missing

unsigned env_or(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<unsigned>(std::strtoul(v, nullptr, 0)) : fallback;
}

unsigned run_seed() {
  static const unsigned seed = env_or("VELKAR_SOAK_SEED", std::random_device{}());
  return seed;
}

void announce_seed(const char* test) {
  std::printf("%s: seed %u (VELKAR_SOAK_SEED=%u repeats it)\n", test, run_seed(), run_seed());
  ::testing::Test::RecordProperty("seed", std::to_string(run_seed()));
}

int elapsed_ms(Clock::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// What the line and the reader know, to judge the outputs of RF_OK.
struct Truth {
  int handle = -1;
  velkar::sim::Simulator* sim = nullptr;
  unsigned short answer_word = 0;
  unsigned char status[14] = {};
  Bytes block4;
};

struct Op {
  const char* name;
  std::uint8_t code;
  int pre_ms;
  int fail_ms;
  int fail_code;
  // Runs the call; on RF_OK also checks its outputs against the truth.
  int (*run)(Truth& t);
};

const Op kOps[] = {
    {"rf_get_status", 0x11, 0, 1000, RF_FAIL,
     [](Truth& t) {
       unsigned char s[14];
       const int r = rf_get_status(t.handle, s);
       // Bytes 0-6 and 8 (firmware, rate, configuration, field, card type)
       // stay as they were; the others follow the card's state.
       if (r == RF_OK) {
         EXPECT_EQ(std::memcmp(s, t.status, 7), 0) << "status bytes";
         EXPECT_EQ(s[8], t.status[8]);
       }
       return r;
     }},
    {"rf_dispmsg", 0x31, 0, 1000, RF_FAIL,
     [](Truth& t) { return rf_dispmsg(t.handle, 5, "12.345"); }},
    {"rf_request", 0x02, 10, 0, RF_FAIL,
     [](Truth& t) {
       unsigned short w = 0;
       const int r = rf_request(t.handle, 1, &w);
       if (r == RF_OK) {
         EXPECT_EQ(w, t.answer_word);
       }
       return r;
     }},
    {"rf_card", 0x01, 10, 0, RF_FAIL,
     [](Truth& t) {
       unsigned sn = 0;
       const int r = rf_card(t.handle, 1, &sn);
       if (r == RF_OK) {
         EXPECT_EQ(sn, t.sim->card_serial());
       }
       return r;
     }},
    {"rf_HL_read", 0x0D, 10, 1000, RF_FAIL,
     [](Truth& t) {
       unsigned char data[16];
       unsigned sn = 0;
       const int r = rf_HL_read(t.handle, 1, 4, t.sim->card_serial(), data, &sn);
       if (r == RF_OK) {
         EXPECT_EQ(Bytes(data, data + 16), t.block4);
         EXPECT_EQ(sn, t.sim->card_serial());
       }
       return r;
     }},
};
constexpr std::size_t kOpCount = sizeof kOps / sizeof kOps[0];

// Exchanges are spread over the operations so that most are cheap: the
// reader-only commands have no pause before sending.
constexpr int kOpWeights[kOpCount] = {45, 30, 10, 10, 5};

struct Planned {
  Fault fault;
  int expect;    // the result the fault calls for
  int bound_ms;  // the call's time bound, before slack
};

// Chooses the fault for one exchange. Faults that end in the failure pause
// (a full second) are rare on the commands that have it, and common on the
// two that do not.
Planned plan(const Op& op, std::mt19937& rng) {
  const auto roll = static_cast<unsigned>(rng() % 10000);
  Fault f{};
  if (roll < 8) {
    f.kind = FaultKind::Silence;
  } else if (op.fail_ms == 0) {
    const FaultKind kinds[] = {FaultKind::None,       FaultKind::BadCheck, FaultKind::ErrorStatus,
                               FaultKind::LongLength, FaultKind::Noise,    FaultKind::Surplus};
    f.kind = kinds[rng() % 6];
  } else if (roll < 12) {
    f.kind = FaultKind::BadCheck;
  } else if (roll < 16) {
    f.kind = FaultKind::ErrorStatus;
  } else if (roll < 20) {
    f.kind = FaultKind::LongLength;
  } else if (roll < 40) {
    f.kind = FaultKind::SlowBytes;
  } else if (roll < 900) {
    f.kind = FaultKind::Noise;
  } else if (roll < 1400) {
    f.kind = FaultKind::Surplus;
  }
  Planned p{f, RF_OK, op.pre_ms + kStartReads * kReadTimeoutMs};
  switch (f.kind) {
    case FaultKind::Noise:
      // Up to four bytes before the start byte are skipped; five are not.
      f.param = 1 + static_cast<int>(rng() % 5);
      p.fault = f;
      if (f.param == 5) p.expect = RF_NO_RESPONSE;
      break;
    case FaultKind::SlowBytes:
      p.fault.param = kSlowByteMs;
      p.bound_ms += 45 * kSlowByteMs;
      break;
    case FaultKind::BadCheck:
    case FaultKind::ErrorStatus:
    case FaultKind::LongLength:
      p.expect = op.fail_code;
      p.bound_ms += op.fail_ms;
      break;
    case FaultKind::Silence: p.expect = RF_NO_RESPONSE; break;
    default: break;
  }
  return p;
}

class ScheduledFaults : public ::testing::TestWithParam<unsigned> {};

TEST_P(ScheduledFaults, EveryCallGivesItsFaultsResultWithinItsBound) {
  announce_seed("ScheduledFaults");
  const unsigned shard = GetParam();
  std::mt19937 rng(run_seed() + shard);
  const unsigned exchanges = env_or("VELKAR_SOAK_EXCHANGES", 2500);
  const int fds_before = open_descriptors();
  {
    velkar::sim::Simulator sim;
    ASSERT_TRUE(sim.start());
    Truth t;
    t.sim = &sim;
    t.handle = rf_open_device(sim.slave_path().c_str(), 9600);
    ASSERT_GE(t.handle, 0);
    // The truth, from clean exchanges.
    ASSERT_EQ(rf_get_status(t.handle, t.status), RF_OK);
    ASSERT_EQ(rf_request(t.handle, 1, &t.answer_word), RF_OK);
    static const unsigned char kKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(rf_load_key(t.handle, 0, 1, kKey), RF_OK);
    const Bytes image = sim.image();
    t.block4.assign(image.begin() + 64, image.begin() + 80);
    unsigned char probe[16];
    unsigned sn;
    ASSERT_EQ(rf_HL_read(t.handle, 1, 4, sim.card_serial(), probe, &sn), RF_OK);

    std::discrete_distribution<std::size_t> pick_op(std::begin(kOpWeights), std::end(kOpWeights));
    std::map<std::string, int> seen;
    int worst_over = -1000000;
    for (unsigned i = 0; i < exchanges; ++i) {
      const Op& op = kOps[pick_op(rng)];
      const Planned p = plan(op, rng);
      if (p.fault.kind != FaultKind::None) sim.inject(op.code, p.fault, 1);
      const Clock::time_point t0 = Clock::now();
      const int r = op.run(t);
      const int ms = elapsed_ms(t0);
      worst_over = std::max(worst_over, ms - p.bound_ms);
      ++seen[std::string(velkar::sim::fault_name(p.fault.kind)) + " -> " + std::to_string(r)];
      ASSERT_EQ(r, p.expect) << "exchange " << i << ": " << op.name << " under "
                             << velkar::sim::fault_name(p.fault.kind) << " " << p.fault.param
                             << " (seed " << run_seed() << ", shard " << shard << ")";
      ASSERT_LE(ms, p.bound_ms + kSlackMs) << "exchange " << i << ": " << op.name << " under "
                                           << velkar::sim::fault_name(p.fault.kind);
    }
    std::printf("shard %u: %u exchanges; worst call %d ms against its bound\n", shard, exchanges,
                worst_over);
    for (const auto& [what, n] : seen) std::printf("  %-18s %6d\n", what.c_str(), n);
    EXPECT_EQ(rf_exit(t.handle), 1);
  }
  EXPECT_EQ(open_descriptors(), fds_before);
}

INSTANTIATE_TEST_SUITE_P(Soak, ScheduledFaults, ::testing::Values(0u, 1u, 2u, 3u));

// The simulator's own random faults, on the two commands without a
// failure pause: whatever it does, RF_OK carries the true serial number.
TEST(Soak, SimulatorRandomFaultsNeverGiveAWrongOk) {
  announce_seed("SimulatorRandomFaults");
  const int fds_before = open_descriptors();
  {
    velkar::sim::Simulator sim;
    ASSERT_TRUE(sim.start());
    const int h = rf_open_device(sim.slave_path().c_str(), 9600);
    ASSERT_GE(h, 0);
    sim.inject_random(run_seed(), 40,
                      {FaultKind::Noise, FaultKind::BadCheck, FaultKind::ErrorStatus,
                       FaultKind::Surplus, FaultKind::LongLength});
    int ok = 0;
    for (int i = 0; i < 400; ++i) {
      unsigned sn = 0;
      const Clock::time_point t0 = Clock::now();
      const int r = rf_card(h, 1, &sn);
      ASSERT_LE(elapsed_ms(t0), 10 + kStartReads * kReadTimeoutMs + kSlackMs);
      ASSERT_TRUE(r == RF_OK || r == RF_FAIL) << r;
      if (r == RF_OK) {
        ++ok;
        ASSERT_EQ(sn, sim.card_serial()) << "exchange " << i;
      }
    }
    EXPECT_GT(ok, 100);
    EXPECT_LT(ok, 400);
    rf_exit(h);
  }
  EXPECT_EQ(open_descriptors(), fds_before);
}

// One byte of the status, body or check byte changed: the check byte
// catches every such change, so the result is always the failure code.
TEST(Soak, OneCorruptedByteNeverGivesOk) {
  announce_seed("OneCorruptedByte");
  std::mt19937 rng(run_seed());
  const Bytes good = frame_around({0x00, 0x02, 0x04, 0x00});  // rf_request's answer word 0x0004
  std::uniform_int_distribution<std::size_t> position(2, good.size() - 1);
  std::uniform_int_distribution<int> change(1, 255);
  const int fds_before = open_descriptors();
  {
    std::mutex mu;
    Bytes next;
    RawPeer peer;
    ASSERT_TRUE(peer.start([&](const Bytes&, Clock::time_point) {
      std::lock_guard<std::mutex> lock(mu);
      return RawPeer::Reply{next, -1};
    }));
    const int h = rf_open_device(peer.slave_path().c_str(), 9600);
    ASSERT_GE(h, 0);
    for (int i = 0; i < 400; ++i) {
      const bool corrupt = i % 5 != 0;
      Bytes reply = good;
      std::size_t at = 0;
      if (corrupt) {
        at = position(rng);
        reply[at] = static_cast<std::uint8_t>(reply[at] ^ change(rng));
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        next = reply;
      }
      unsigned short w = 0xBEEF;
      const int r = rf_request(h, 0, &w);
      if (corrupt) {
        ASSERT_EQ(r, RF_FAIL) << "byte " << at << " changed";
        ASSERT_EQ(w, 0xBEEF) << "output written for a damaged frame";
      } else {
        ASSERT_EQ(r, RF_OK);
        ASSERT_EQ(w, 0x0004);
      }
    }
    rf_exit(h);
  }
  EXPECT_EQ(open_descriptors(), fds_before);
}

// The reader hangs up instead of answering, then every later call on the
// dead line: errors at once, no hang.
TEST(Soak, HangUpInsteadOfAnAnswer) {
  const int fds_before = open_descriptors();
  {
    velkar::sim::Simulator sim;
    ASSERT_TRUE(sim.start());
    const int h = rf_open_device(sim.slave_path().c_str(), 9600);
    ASSERT_GE(h, 0);
    sim.inject(velkar::sim::kEveryCommand, {FaultKind::HangUp, 0}, 1);
    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(rf_beep(h, 5), RF_NO_RESPONSE);
    EXPECT_LE(elapsed_ms(t0), 10 + kStartReads * kReadTimeoutMs + kSlackMs);
    EXPECT_TRUE(sim.hung_up());
    for (int i = 0; i < 3; ++i) {
      unsigned char s[14];
      t0 = Clock::now();
      EXPECT_EQ(rf_get_status(h, s), RF_NO_RESPONSE);
      EXPECT_LE(elapsed_ms(t0), kStartReads * kReadTimeoutMs + kSlackMs);
    }
    EXPECT_EQ(rf_exit(h), 1);
  }
  EXPECT_EQ(open_descriptors(), fds_before);
}

// The line goes dead in the middle of a response: the frame is incomplete,
// so it fails (with the failure pause), and the next call finds no reader.
TEST(Soak, HangUpInTheMiddleOfAResponse) {
  const int fds_before = open_descriptors();
  {
    // Declared before the peer, whose thread reads it until the peer is gone.
    const Bytes status_frame =
        frame_around({0x00, 0x11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
    // The line closes 600 ms after the first part went out: time for the
    // library to take it in on a busy machine (a pty drops what is unread
    // when it closes), and long before it would give up on the missing
    // bytes (200 ms for each).
    RawPeer peer;
    ASSERT_TRUE(peer.start([&](const Bytes&, Clock::time_point) {
      return RawPeer::Reply{Bytes(status_frame.begin(), status_frame.begin() + 6), 600};
    }));
    const int h = rf_open_device(peer.slave_path().c_str(), 9600);
    ASSERT_GE(h, 0);
    unsigned char s[14];
    std::memset(s, 0xEE, sizeof s);
    const std::size_t missing = status_frame.size() - 6;
    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(rf_get_status(h, s), RF_FAIL);
    EXPECT_LE(elapsed_ms(t0), 1000 + static_cast<int>(missing) * kReadTimeoutMs + kSlackMs);
    EXPECT_EQ(std::count(s, s + 14, 0xEE), 14) << "output written for a cut frame";
    t0 = Clock::now();
    EXPECT_EQ(rf_get_status(h, s), RF_NO_RESPONSE);
    EXPECT_LE(elapsed_ms(t0), kStartReads * kReadTimeoutMs + kSlackMs);
    EXPECT_EQ(rf_exit(h), 1);
  }
  EXPECT_EQ(open_descriptors(), fds_before);
}

// The device goes away between two calls (unplugged): the next calls give
// errors without hanging.
TEST(Soak, DeviceThatDisappearsBetweenCalls) {
  const int fds_before = open_descriptors();
  {
    auto sim = std::make_unique<velkar::sim::Simulator>();
    ASSERT_TRUE(sim->start());
    const int h = rf_open_device(sim->slave_path().c_str(), 9600);
    ASSERT_GE(h, 0);
    unsigned sn = 0;
    ASSERT_EQ(rf_card(h, 1, &sn), RF_OK);
    sim.reset();  // the reader and its line are gone
    for (int i = 0; i < 3; ++i) {
      const Clock::time_point t0 = Clock::now();
      const int r = rf_card(h, 1, &sn);
      EXPECT_TRUE(r == RF_NO_RESPONSE || r == RF_WRITE_ERROR) << r;
      EXPECT_LE(elapsed_ms(t0), 10 + kStartReads * kReadTimeoutMs + kSlackMs);
      unsigned char data[16];
      EXPECT_EQ(rf_read(h, 4, data), RF_NO_RESPONSE);
    }
    EXPECT_EQ(rf_exit(h), 1);
  }
  EXPECT_EQ(open_descriptors(), fds_before);
}

}  // namespace
