// The command transaction over the scripted port: framing, the start-byte
// search, validation, the two pauses and the body buffer's bounds.
#include <gtest/gtest.h>

#include "frame.h"
#include "scripted_port.h"
#include "velkar.h"

namespace {

using velkar::frame::Body;
using velkar::frame::Options;
using velkar::frame::run_command;
using namespace velkar::testing;

constexpr Options kBoth{10, 1000, RF_FAIL, false, 0};
constexpr Options kNone{0, 0, RF_READ_ERROR, false, 0};
constexpr Options kWriteCheck{10, 0, RF_FAIL, true, 0};

class Transaction : public ::testing::Test {
 protected:
  ScriptedPort port;
  int handle = port.open();
  Body body{};

  int run(const Options& o, const Bytes& data = {}, bool args_ok = true) {
    port.clear_log();
    return run_command(handle, 0x06, data.data(), data.size(), args_ok, o, body);
  }
};

TEST(Frame, CheckByteAndRequestLayout) {
  std::uint8_t out[velkar::frame::kMaxRequest];
  ASSERT_EQ(velkar::frame::build_request(0x06, nullptr, 0, out), 4u);
  EXPECT_EQ(Bytes(out, out + 4), bytes("A7 01 06 A0"));
  const std::uint8_t probe[] = {0x30, 0x30};
  ASSERT_EQ(velkar::frame::build_request(0x13, probe, 2, out), 6u);
  EXPECT_EQ(Bytes(out, out + 6), bytes("A7 03 13 30 30 B7"));
}

TEST_F(Transaction, ValidResponseWritesFrameAfterPurgeAndPause) {
  port.reply(ok_response({0x11, 0x22}));
  ASSERT_EQ(run(kBoth), RF_OK);
  EXPECT_EQ(port.written(), bytes("A7 01 06 A0"));
  EXPECT_EQ(port.pauses(), std::vector<std::uint32_t>{10});
  // Purge first, then the pause, then the bytes.
  ASSERT_GE(port.events().size(), 3u);
  EXPECT_EQ(port.events()[0].kind, Event::Purge);
  EXPECT_EQ(port.events()[1].kind, Event::Pause);
  EXPECT_EQ(port.events()[2].kind, Event::Write);
  EXPECT_EQ(body.bytes[2], 0x11);
  EXPECT_EQ(body.bytes[3], 0x22);
  EXPECT_EQ(port.now_ms(), 10);
}

TEST_F(Transaction, StartByteSearchSkipsUpToFourBytes) {
  Bytes reply{0x00, 0x55, 0xFF, 0x13};
  const Bytes frame = ok_response({0x42});
  reply.insert(reply.end(), frame.begin(), frame.end());
  port.reply(reply);
  ASSERT_EQ(run(kNone), RF_OK);
  EXPECT_EQ(body.bytes[2], 0x42);
}

TEST_F(Transaction, FiveBytesBeforeStartByteIsNoResponse) {
  Bytes reply{0x00, 0x55, 0xFF, 0x13, 0x01};
  const Bytes frame = ok_response();
  reply.insert(reply.end(), frame.begin(), frame.end());
  port.reply(reply);
  EXPECT_EQ(run(kBoth), RF_NO_RESPONSE);
  EXPECT_EQ(port.pauses(), std::vector<std::uint32_t>{10});  // no failure pause
}

TEST_F(Transaction, SilenceIsFiveReadTimeoutsAndNoFailurePause) {
  EXPECT_EQ(run(kBoth), RF_NO_RESPONSE);
  EXPECT_EQ(port.count(Event::ReadTimeout), 5u);
  EXPECT_EQ(port.count(Event::Read), 0u);
  EXPECT_EQ(port.pauses(), std::vector<std::uint32_t>{10});
  EXPECT_EQ(port.now_ms(), 10 + 5 * 200);
}

struct Rejected {
  const char* name;
  Bytes reply;
};

class RejectedResponse : public Transaction, public ::testing::WithParamInterface<Rejected> {};

TEST_P(RejectedResponse, GivesFailureCodeAfterFailurePause) {
  port.reply(GetParam().reply);
  EXPECT_EQ(run(kBoth), RF_FAIL);
  EXPECT_EQ(port.pauses(), (std::vector<std::uint32_t>{10, 1000}));
  // Same frame, options without the pause and with the other failure code.
  port.reply(GetParam().reply);
  EXPECT_EQ(run(kNone), RF_READ_ERROR);
  EXPECT_TRUE(port.pauses().empty());
}

Bytes with_wrong_check(Bytes frame) {
  frame.back() ^= 0x01;
  return frame;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, RejectedResponse,
    ::testing::Values(Rejected{"status_1", response({0x01, 0x00})},
                      Rejected{"wrong_check", with_wrong_check(ok_response({0x01}))},
                      Rejected{"length_0", bytes("A7 00 A7")},
                      Rejected{"length_0_zero", bytes("A7 00 00")},
                      Rejected{"missing_bytes", bytes("A7 04 00 00")},
                      Rejected{"no_length", bytes("A7")}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Transaction, MissingBytesEachCostOneReadTimeout) {
  port.reply(bytes("A7 04 00 00"));  // promises 4 body bytes and a check byte
  EXPECT_EQ(run(kNone), RF_READ_ERROR);
  EXPECT_EQ(port.count(Event::ReadTimeout), 3u);
  EXPECT_EQ(port.now_ms(), 3 * 200);
}

TEST_F(Transaction, LengthAboveBodyNeverPassesAndStaysInBuffer) {
  // A length byte of 40 to 255 with a check byte that would match if the
  // whole frame were taken.
  for (int length : {40, 41, 255}) {
    Bytes body_bytes(static_cast<std::size_t>(length), 0x00);
    port.reply(response(body_bytes));
    EXPECT_EQ(run(kNone), RF_READ_ERROR) << length;
    EXPECT_EQ(port.count(Event::Read), 2u + velkar::frame::kBodySize) << length;
  }
}

TEST_F(Transaction, LongestFrameThatFitsIsAccepted) {
  Bytes body_bytes(39, 0x00);
  body_bytes[38] = 0x5A;
  port.reply(response(body_bytes));
  ASSERT_EQ(run(kNone), RF_OK);
  EXPECT_EQ(body.bytes[38], 0x5A);
}

TEST_F(Transaction, SurplusBytesAreDroppedByTheNextPurge) {
  Bytes reply = ok_response({0x01});
  reply.insert(reply.end(), {0xA7, 0x02, 0x01, 0x00, 0xA4});
  port.reply(reply);
  ASSERT_EQ(run(kNone), RF_OK);
  EXPECT_EQ(port.pending_input(), 5u);
  port.reply(ok_response({0x02}));
  ASSERT_EQ(run(kNone), RF_OK);
  EXPECT_EQ(body.bytes[2], 0x02);
}

TEST_F(Transaction, RejectedArgumentsPurgeAndWriteNothing) {
  port.preload({0xA7});
  EXPECT_EQ(run(kBoth, {0x01}, false), RF_PARAM_ERROR);
  EXPECT_EQ(port.count(Event::Purge), 1u);
  EXPECT_TRUE(port.written().empty());
  EXPECT_TRUE(port.pauses().empty());
  EXPECT_EQ(port.pending_input(), 0u);
}

TEST_F(Transaction, WriteCheckStopsAtFirstUnwrittenByte) {
  for (std::size_t failing = 0; failing < 5; ++failing) {
    port.reply(ok_response());
    port.fail_write(failing);
    EXPECT_EQ(run(kWriteCheck, {0x00}), RF_WRITE_ERROR) << failing;
    EXPECT_EQ(port.written().size(), failing);
    EXPECT_EQ(port.count(Event::Read) + port.count(Event::ReadTimeout), 0u);
    EXPECT_EQ(port.pauses(), std::vector<std::uint32_t>{10});
  }
}

TEST_F(Transaction, WithoutWriteCheckEveryByteIsAttempted) {
  port.fail_write(0);
  EXPECT_EQ(run(kNone, {0x00}), RF_NO_RESPONSE);  // the reader saw no whole frame
  EXPECT_EQ(port.written(), bytes("02 06 00 A3"));
  EXPECT_EQ(port.count(Event::WriteFailed), 1u);
}

TEST_F(Transaction, BodyStartsFromTheFillEveryTime) {
  port.reply(response({0x00}));  // status only: positions 1.. were not sent
  const Options fill20{0, 0, RF_FAIL, false, 0x20};
  body.bytes[5] = 0x99;
  ASSERT_EQ(run(kNone), RF_OK);
  EXPECT_EQ(body.bytes[5], 0x00);
  port.reply(response({0x00}));
  ASSERT_EQ(run(fill20), RF_OK);
  EXPECT_EQ(body.bytes[5], 0x20);
}

TEST_F(Transaction, MissingStatusReadsAsFillAndFails) {
  port.reply(bytes("A7 01"));  // length byte, then nothing
  const Options fill20{0, 1000, RF_FAIL, false, 0x20};
  EXPECT_EQ(run(fill20), RF_FAIL);
}

}  // namespace

namespace {

TEST_F(Transaction, EveryDamagedLengthByteFails) {
  // One answer with a four-byte body, its length byte replaced by every
  // other value. Shorter claims are refused as too short for the payload
  // the caller needs; longer ones read past the real check byte, which then
  // cancels out and leaves the two lengths' difference. Nothing passes.
  const Bytes good = ok_response({0x04, 0x00});
  port.reply(good);
  ASSERT_EQ(run_command(handle, 0x02, nullptr, 0, true, kNone, body, 4), RF_OK);
  for (int length = 0; length < 256; ++length) {
    if (length == good[1]) continue;
    Bytes damaged = good;
    damaged[1] = static_cast<std::uint8_t>(length);
    port.reply(damaged);
    EXPECT_EQ(run_command(handle, 0x02, nullptr, 0, true, kNone, body, 4), RF_READ_ERROR)
        << "length byte " << length;
  }
}

}  // namespace
