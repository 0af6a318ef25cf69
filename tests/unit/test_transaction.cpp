// The command transaction over the scripted port: framing, the start-byte
// search, validation, the two pauses and the body buffer's bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/velkar.h"
#include "frame/frame.h"
#include "tests/support/scripted_port.h"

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

INSTANTIATE_TEST_SUITE_P(Frames, RejectedResponse,
                         ::testing::Values(Rejected{"status_1", response({0x01, 0x00})},
                                           Rejected{"wrong_check",
                                                    with_wrong_check(ok_response({0x01}))},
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

namespace {

// A line may hand over a frame in one piece or in many. Whatever the
// pieces, the transaction must take exactly the bytes, wait exactly the
// time-outs and reach exactly the verdict of a reader that takes one byte
// per request; and it must take nothing beyond the frame, which a later
// GetSN or the next purge is owed.
struct Stream {
  const char* name;
  Bytes reply;
  std::size_t beyond;  // bytes at the end that are not the frame's
};

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kUnasked = response({0x12, 0x34, 0x56, 0x78, 0x00, 0x00});

const Stream kStreams[] = {
    {"ok", ok_response({0x11, 0x22}), 0},
    {"ok_then_unasked", join({ok_response({0x11}), kUnasked}), kUnasked.size()},
    {"noise_1", join({bytes("00"), ok_response({0x42}), kUnasked}), kUnasked.size()},
    {"noise_3", join({bytes("00 55 FF"), ok_response({0x42}), kUnasked}), kUnasked.size()},
    {"noise_4", join({bytes("00 55 FF 13"), ok_response({0x42}), kUnasked}), kUnasked.size()},
    {"noise_5", join({bytes("00 55 FF 13 01"), ok_response()}), ok_response().size()},
    {"length_0", join({bytes("A7 00 A7"), kUnasked}), kUnasked.size()},
    {"longest", join({response(Bytes(39, 0x00)), kUnasked}), kUnasked.size()},
    {"length_40", response(Bytes(40, 0x00)), 1},
    {"length_255", response(Bytes(255, 0x00)), 255 + 3 - 42},
    {"missing_bytes", bytes("A7 04 00 00"), 0},
    {"no_length", bytes("A7"), 0},
    {"silence", {}, 0},
    {"wrong_check", join({with_wrong_check(ok_response({0x01})), kUnasked}), kUnasked.size()},
    {"status_1", join({response({0x01, 0x00}), kUnasked}), kUnasked.size()},
};

struct Outcome {
  int result;
  Bytes body;
  std::vector<std::pair<int, int>> events;  // kind and value
  std::vector<std::int64_t> times;
  std::int64_t now;
  std::size_t pending;
  std::size_t read_requests;
};

Outcome exchange(const Stream& s, std::size_t chunk) {
  ScriptedPort port;
  const int handle = port.open();
  port.set_read_chunk(chunk);
  port.reply(s.reply);
  port.clear_log();
  Body body{};
  const std::size_t requests_before = port.read_requests();
  Outcome o{};
  o.result = run_command(handle, 0x06, nullptr, 0, true, kBoth, body);
  o.body.assign(body.bytes, body.bytes + sizeof body.bytes);
  for (const Event& e : port.events()) {
    o.events.emplace_back(e.kind, e.value);
    o.times.push_back(e.at_ms);
  }
  o.now = port.now_ms();
  o.pending = port.pending_input();
  o.read_requests = port.read_requests() - requests_before;
  rf_exit(handle);
  return o;
}

TEST(ReadAhead, EveryPieceSizeTakesWhatOneByteAtATimeTakes) {
  for (const Stream& s : kStreams) {
    const Outcome one = exchange(s, 1);
    EXPECT_EQ(one.pending, s.beyond) << s.name;
    for (const std::size_t chunk : {0u, 2u, 3u, 5u, 16u}) {
      const Outcome o = exchange(s, chunk);
      EXPECT_EQ(o.result, one.result) << s.name << " chunk " << chunk;
      EXPECT_EQ(o.body, one.body) << s.name << " chunk " << chunk;
      EXPECT_EQ(o.events, one.events) << s.name << " chunk " << chunk;
      EXPECT_EQ(o.times, one.times) << s.name << " chunk " << chunk;
      EXPECT_EQ(o.now, one.now) << s.name << " chunk " << chunk;
      EXPECT_EQ(o.pending, s.beyond) << s.name << " chunk " << chunk;
    }
  }
}

TEST(ReadAhead, AWholeFrameTakesTwoReadRequests) {
  // The start search asks for three bytes (start, length, first body byte),
  // then the rest of the body and the check byte come in one request.
  const Outcome o = exchange({"ok", ok_response(Bytes(14, 0x5A)), 0}, 0);
  ASSERT_EQ(o.result, RF_OK);
  EXPECT_EQ(o.read_requests, 2u);
  const Outcome bytewise = exchange({"ok", ok_response(Bytes(14, 0x5A)), 0}, 1);
  EXPECT_EQ(bytewise.read_requests, 19u);
}

TEST(ReadAhead, GetSnStillFindsTheFrameThatFollowedAnAnswer) {
  ScriptedPort port;
  const int handle = port.open();
  port.reply(join({ok_response(), kUnasked}));
  ASSERT_EQ(rf_beep(handle, 10), RF_OK);
  unsigned int serial = 0;
  ASSERT_EQ(GetSN(handle, &serial), RF_OK);
  EXPECT_EQ(serial, 0x78563412u);
  rf_exit(handle);
}

TEST_F(Transaction, ARequestIsOneWriteRequest) {
  port.reply(ok_response());
  const std::size_t before = port.write_requests();
  ASSERT_EQ(run(kNone, Bytes(22, 0xFF)), RF_OK);
  EXPECT_EQ(port.write_requests() - before, 1u);
  EXPECT_EQ(port.written().size(), 26u);
}

TEST_F(Transaction, WithoutWriteCheckTheBytesAfterAFailedOneStillGo) {
  // A byte in the middle is lost; the request goes on after it, so the
  // reader gets every other byte, in order.
  port.fail_write(2);
  EXPECT_EQ(run(kNone, {0x00}), RF_NO_RESPONSE);
  EXPECT_EQ(port.written(), bytes("A7 02 00 A3"));
  EXPECT_EQ(port.count(Event::WriteFailed), 1u);
}

}  // namespace

namespace {

// A byte that never comes leaves the body's fill in its place. Where the
// lost byte held the fill's value, the bytes that did come XOR to the check
// byte all the same; the frame must fail for the missing byte itself, with
// the time-outs and the failure pause of any frame that fails.
struct Lost {
  std::size_t at;     // frame position of the byte that does not come (2: status)
  std::uint8_t fill;  // what the body holds before the read
};

// An rf_read-sized answer (status, a byte, 16 data bytes) whose byte at
// `lost.at` holds the fill's value, and whose check byte, where it is the
// one lost, holds it too.
Bytes answer_losing(const Lost& lost) {
  Bytes body(18, 0x00);
  for (std::size_t i = 2; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(0x30 + i);
  const std::size_t last = body.size() + 2;  // the check byte's position
  if (lost.at >= 2 && lost.at < last) body[lost.at - 2] = lost.fill;
  if (lost.at == last) {
    // Data byte 0 sets the check byte to the fill.
    body[2] = 0;
    body[2] = static_cast<std::uint8_t>(lost.fill ^ velkar::frame::kStart ^ 18 ^
                                        velkar::frame::check_byte(body.data(), body.size()));
  }
  Bytes frame = response(body);
  frame.erase(frame.begin() + static_cast<std::ptrdiff_t>(lost.at));
  return frame;
}

class LostByte : public ::testing::TestWithParam<Lost> {};

TEST_P(LostByte, FailsAfterItsTimeOutAndTheFailurePause) {
  const Lost lost = GetParam();
  const Bytes got = answer_losing(lost);
  // The case is one the check byte alone would let through: with the fill
  // in the missing place, the bytes XOR to the check byte.
  Bytes seen = got;
  seen.push_back(lost.fill);
  ASSERT_EQ(velkar::frame::check_byte(seen.data(), seen.size() - 1), seen.back());

  ScriptedPort port;
  const int handle = port.open();
  const Options with_fill{0, 1000, RF_READ_ERROR, false, lost.fill};
  Body body{};
  port.reply(got);
  port.clear_log();
  EXPECT_EQ(run_command(handle, 0x07, nullptr, 0, true, with_fill, body), RF_READ_ERROR);
  EXPECT_EQ(port.count(Event::ReadTimeout), 1u);
  EXPECT_EQ(port.pauses(), std::vector<std::uint32_t>{1000});
  EXPECT_EQ(port.now_ms(), 200 + 1000);
  rf_exit(handle);
}

std::vector<Lost> every_lost_byte() {
  std::vector<Lost> out;
  for (const std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0x20}}) {
    // Status 0x20 fails the status test by itself; every other body
    // position and the check byte.
    for (std::size_t at = fill == 0 ? 2 : 3; at <= 20; ++at) out.push_back({at, fill});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Positions, LostByte, ::testing::ValuesIn(every_lost_byte()),
                         [](const auto& p) {
                           return "at_" + std::to_string(p.param.at) + "_fill_" +
                                  std::to_string(p.param.fill);
                         });

TEST(LostBytes, AnAnswerCutAfterItsStatusReadsNothing) {
  // Sixteen zero data bytes and the check byte lost: what came (A7 12 00
  // B5) XORs to 0, the fill in the check byte's place.
  ScriptedPort port;
  const int handle = port.open();
  unsigned char data[16];
  unsigned char hex[32];
  std::memset(data, 0x5A, sizeof data);
  std::memset(hex, 'z', sizeof hex);
  port.reply(bytes("A7 12 00 B5"));
  EXPECT_EQ(rf_read(handle, 4, data), RF_READ_ERROR);
  port.reply(bytes("A7 12 00 B5"));
  EXPECT_EQ(rf_read_hex(handle, 4, reinterpret_cast<char*>(hex)), RF_READ_ERROR);
  EXPECT_EQ(data[0], 0x5A);  // nothing written to the caller
  EXPECT_EQ(hex[0], 'z');
  rf_exit(handle);
}

TEST(LostBytes, GetSnRefusesAFrameWithAByteMissing) {
  // A7 04 00 00 00 A3: the last zero does not come, the check byte moves
  // into its place and a zero from the body would match it.
  ScriptedPort port;
  const int handle = port.open();
  unsigned int serial = 0xCCCCCCCCu;
  port.preload(bytes("A7 04 00 00 00 A3"));
  port.clear_log();
  EXPECT_EQ(GetSN(handle, &serial), RF_FAIL);
  EXPECT_EQ(serial, 0xCCCCCCCCu);
  EXPECT_EQ(port.count(Event::ReadTimeout), 1u);
  EXPECT_TRUE(port.pauses().empty());
  rf_exit(handle);
}

}  // namespace
