// The behaviours every command shares, run over the rows of each family.
#include <string>
#include <vector>

#include "tests/unit/command_rows.h"

namespace velkar::testing {

// Runs every table row through the same set of answers: valid, shortened, rejected, corrupted,
// absent, and a request with an unwritten byte. The helpers build a payload in which each byte
// tells its own body position, so an output copied from the wrong place shows up as a wrong value.
// Each test scripts the port, makes the row's call, then compares result, frame, pauses and the
// whole output image. The fixtures' tables are instantiated in the files of each command family.
Bytes pattern(std::size_t first, std::size_t count) {
  Bytes out;
  for (std::size_t p = first; p < first + count; ++p)
    out.push_back(static_cast<std::uint8_t>(0x40 + p));
  return out;
}

// Starts at 2 because ok_response puts two status bytes in front. The body is then 39 bytes long,
// and the last one is 0x66.
Bytes pattern_payload() { return pattern(2, 37); }

// Two uppercase digits per byte, high half first: pattern_hex(6, 2) gives "4647".
std::string pattern_hex(std::size_t first, std::size_t count) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : pattern(first, count)) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

namespace {

using Pauses = std::vector<std::uint32_t>;

// A pause of zero is not logged, so it must not be expected either: {0, 1000} becomes {1000}.
Pauses pauses_of(std::initializer_list<std::uint32_t> candidates) {
  Pauses out;
  for (std::uint32_t p : candidates)
    if (p != 0) out.push_back(p);
  return out;
}

Bytes untouched() { return Outputs().image(); }

// Applies the row's expected writes to fresh Outputs. Comparing whole images also catches bytes
// written outside the outputs; a row without expect must leave everything untouched.
Bytes expected_image(const Row& row) {
  Outputs expected;
  if (row.expect) row.expect(expected);
  return expected.image();
}

}  // namespace

TEST_P(CommandRow, ValidAnswerWritesFrameAndCopiesOutputs) {
  const Row& row = GetParam();
  Outputs out;
  port.clear_log();
  // This answer is given in response to the request, so the purge at the start of the call doesn't
  // drop it.
  port.reply(ok_response(pattern_payload()));
  ASSERT_EQ(row.call(handle, out), RF_OK);
  EXPECT_EQ(port.written(), row.request);
  EXPECT_EQ(port.pauses(), pauses_of({row.pre_pause}));
  // Must stop the test here, since front() on an empty list is undefined.
  ASSERT_FALSE(port.events().empty());
  EXPECT_EQ(port.events().front().kind, Event::Purge);
  EXPECT_EQ(out.image(), expected_image(row));
}

TEST_P(CommandRow, AnswerTooShortForTheOutputsFails) {
  // Shorten the valid answer one body byte at a time: the shortest that
  // passes must carry every output byte itself (nothing copied out of the
  // empty rest of the buffer), and one byte less fails like a rejected
  // answer, with the outputs untouched.
  const Row& row = GetParam();
  const Bytes full = pattern_payload();
  std::size_t shortest = 0;
  for (std::size_t payload = 0; payload <= full.size(); ++payload) {
    Outputs out;
    port.reply(ok_response(Bytes(full.begin(), full.begin() + static_cast<long>(payload))));
    // Clears the previous round's pauses; the queued answer stays.
    port.clear_log();
    const int result = row.call(handle, out);
    if (result == RF_OK) {
      // Adds the two status bytes. rf_HL_read, for instance, needs four serial and sixteen data
      // bytes, so no body under 22 can pass.
      shortest = payload + 2;
      EXPECT_EQ(out.image(), expected_image(row)) << "body of " << shortest;
      break;
    }
    EXPECT_EQ(result, row.fail_code) << "body of " << payload + 2;
    EXPECT_EQ(port.pauses(), pauses_of({row.pre_pause, row.fail_pause}));
    EXPECT_EQ(out.image(), untouched());
  }
  // Zero can mark "none found" because even an empty payload gives a body of 2.
  EXPECT_NE(shortest, 0u) << "no answer was long enough";
  if (!row.expect) {
    EXPECT_EQ(shortest, 2u) << "a command without outputs takes any valid answer";
  }
}

TEST_P(CommandRow, RejectedStatusGivesFailureCodeAndWritesNothing) {
  const Row& row = GetParam();
  Outputs out;
  // A nonzero first status byte. The full payload follows, so the status alone can cause the
  // failure.
  Bytes body{0x01, 0x00};
  const Bytes payload = pattern_payload();
  body.insert(body.end(), payload.begin(), payload.end());
  port.clear_log();
  port.reply(response(body));
  EXPECT_EQ(row.call(handle, out), row.fail_code);
  EXPECT_EQ(port.written(), row.request);
  EXPECT_EQ(port.pauses(), pauses_of({row.pre_pause, row.fail_pause}));
  EXPECT_EQ(out.image(), untouched());
}

TEST_P(CommandRow, WrongCheckByteGivesFailureCodeAndWritesNothing) {
  const Row& row = GetParam();
  Outputs out;
  Bytes reply = ok_response(pattern_payload());
  // One flipped bit spoils the check byte while the length and body stay valid.
  reply.back() ^= 0x80;
  port.clear_log();
  port.reply(reply);
  EXPECT_EQ(row.call(handle, out), row.fail_code);
  EXPECT_EQ(port.pauses(), pauses_of({row.pre_pause, row.fail_pause}));
  EXPECT_EQ(out.image(), untouched());
}

TEST_P(CommandRow, SilenceIsNoResponseWithoutFailurePause) {
  const Row& row = GetParam();
  Outputs out;
  port.clear_log();
  EXPECT_EQ(row.call(handle, out), RF_NO_RESPONSE);
  EXPECT_EQ(port.count(Event::ReadTimeout), 5u);
  EXPECT_EQ(port.pauses(), pauses_of({row.pre_pause}));
  // Five read time-outs of 200 ms: a row with a 10 ms pause before sending ends at 1010. A failure
  // pause would add another second.
  EXPECT_EQ(port.now_ms(), row.pre_pause + 5 * 200);
  EXPECT_EQ(out.image(), untouched());
}

TEST_P(CommandRow, UnwrittenByteEndsOnlyCallsWithWriteCheck) {
  const Row& row = GetParam();
  Outputs out;
  port.clear_log();
  port.reply(ok_response(pattern_payload()));
  port.fail_write(row.request.size() - 1);  // the check byte
  const int result = row.call(handle, out);
  // Every byte is attempted, the failing last one included.
  EXPECT_EQ(port.count(Event::Write) + port.count(Event::WriteFailed), row.request.size());
  // The combined and device rows set write_check to false and take the other branch.
  if (row.write_check) {
    EXPECT_EQ(result, RF_WRITE_ERROR);
    EXPECT_EQ(port.count(Event::Read) + port.count(Event::ReadTimeout), 0u);
  } else {
    // The exchange goes on; the reader saw no whole frame and stays silent.
    EXPECT_EQ(result, RF_NO_RESPONSE);
    EXPECT_EQ(port.count(Event::ReadTimeout), 5u);
  }
  EXPECT_EQ(port.pauses(), pauses_of({row.pre_pause}));
  EXPECT_EQ(out.image(), untouched());
}

TEST_P(ArgumentCheck, BoundaryValues) {
  const ArgRow& row = GetParam();
  Outputs out;
  port.clear_log();
  port.preload({0xA7, 0x00});  // stale input, dropped by the purge
  port.reply(ok_response(pattern_payload()));
  const int result = row.call(handle, out);
  // Holds for refused arguments too: the purge comes before the argument check.
  EXPECT_EQ(port.count(Event::Purge), 1u);
  if (row.accepted) {
    EXPECT_EQ(result, RF_OK);
    EXPECT_EQ(port.written(), row.request);
  } else {
    EXPECT_EQ(result, RF_PARAM_ERROR);
    EXPECT_TRUE(port.written().empty());
    EXPECT_EQ(port.count(Event::WriteFailed), 0u);
    EXPECT_TRUE(port.pauses().empty());
    EXPECT_EQ(port.count(Event::Read) + port.count(Event::ReadTimeout), 0u);
    // The stale bytes are gone, and the scripted answer was not delivered because no request went
    // out.
    EXPECT_EQ(port.pending_input(), 0u);
    EXPECT_EQ(out.image(), untouched());
  }
}

TEST_P(SameFrame, BothCallsWriteTheSameRequest) {
  const SamePair& pair = GetParam();
  Outputs a;
  Outputs b;
  port.clear_log();
  port.reply(ok_response(pattern_payload()));
  ASSERT_EQ(pair.first(handle, a), RF_OK);
  // Copied now, since clearing the log below erases it.
  const Bytes first = port.written();
  port.clear_log();
  port.reply(ok_response(pattern_payload()));
  ASSERT_EQ(pair.second(handle, b), RF_OK);
  // Without this, two calls that wrote nothing would count as equal.
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(port.written(), first);
}

}  // namespace velkar::testing
