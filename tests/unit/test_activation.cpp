// Card activation: request, anticollision, select, rf_card and halt.
#include <gtest/gtest.h>

#include "tests/unit/command_rows.h"

namespace velkar::testing {
namespace {

// The pattern answer carries 42 43 44 45 at body positions 2 to 5.
constexpr std::uint32_t kPatternSerial = 0x45444342u;

// Multi-byte values travel low byte first: serial 0x12345678 is sent as 78 56 34 12, and answer
// bytes 42 43 read as 0x4342. rf_card is the one row here that ends at the first byte not written.
const Row kActivationRows[] = {
    {"rf_card", [](int h, Outputs& o) { return rf_card(h, 1, o.u32(0)); }, bytes("A7 02 01 01 A5"),
     10, 0, RF_FAIL, true, [](Outputs& e) { e.put_u32(0, kPatternSerial); }},
    {"rf_request", [](int h, Outputs& o) { return rf_request(h, 0, o.u16(0)); },
     bytes("A7 02 02 00 A7"), 10, 0, RF_FAIL, false, [](Outputs& e) { e.put_u16(0, 0x4342); }},
    {"rf_anticoll", [](int h, Outputs& o) { return rf_anticoll(h, 0, o.u32(0)); },
     bytes("A7 02 03 00 A6"), 10, 1000, RF_FAIL, false,
     [](Outputs& e) { e.put_u32(0, kPatternSerial); }},
    {"rf_select", [](int h, Outputs& o) { return rf_select(h, 0x12345678u, o.at(0)); },
     bytes("A7 05 04 78 56 34 12 AE"), 10, 1000, RF_FAIL, false,
     [](Outputs& e) { e.put(0, {0x42}); }},
    {"rf_halt", [](int h, Outputs&) { return rf_halt(h); }, bytes("A7 01 06 A0"), 10, 1000, RF_FAIL,
     false, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Activation, CommandRow, ::testing::ValuesIn(kActivationRows),
                         row_name<Row>);

// The mode is captured by value because the returned call runs long after this function has ended.
Call card(unsigned char mode) {
  return [=](int h, Outputs& o) { return rf_card(h, mode, o.u32(0)); };
}
Call request(unsigned char mode) {
  return [=](int h, Outputs& o) { return rf_request(h, mode, o.u16(0)); };
}
Call anticoll(unsigned char reserved) {
  return [=](int h, Outputs& o) { return rf_anticoll(h, reserved, o.u32(0)); };
}

// Each range is tested on both sides of its limit. A rejected row has no frame, so its request is
// empty.
const ArgRow kActivationArgs[] = {
    {"card_mode_0", card(0), true, bytes("A7 02 01 00 A4")},
    {"card_mode_1", card(1), true, bytes("A7 02 01 01 A5")},
    {"card_mode_2", card(2), false, {}},
    {"card_mode_FF", card(0xFF), false, {}},
    {"request_mode_0", request(0), true, bytes("A7 02 02 00 A7")},
    {"request_mode_1", request(1), true, bytes("A7 02 02 01 A6")},
    {"request_mode_2", request(2), false, {}},
    {"request_mode_80", request(0x80), false, {}},
    {"anticoll_0", anticoll(0), true, bytes("A7 02 03 00 A6")},
    {"anticoll_1", anticoll(1), false, {}},
    {"anticoll_FF", anticoll(0xFF), false, {}},
};
INSTANTIATE_TEST_SUITE_P(Activation, ArgumentCheck, ::testing::ValuesIn(kActivationArgs),
                         row_name<ArgRow>);

class Activation : public ::testing::Test {
 protected:
  ScriptedPort port;
  // Must stay below port: members are initialised in the order of declaration, and this one uses
  // it.
  int handle = port.open();
};

TEST_F(Activation, CardStopsAtTheFirstByteNotWritten) {
  // The frame has five bytes, and each position fails once.
  for (std::size_t failing = 0; failing < 5; ++failing) {
    unsigned int serial = 0xCCCCCCCCu;
    // Clears the events only. The byte index runs on across rounds, which is why fail_write counts
    // from the next byte.
    port.clear_log();
    port.reply(ok_response({0x78, 0x56, 0x34, 0x12}));
    port.fail_write(failing);
    EXPECT_EQ(rf_card(handle, 0, &serial), RF_WRITE_ERROR) << failing;
    const Bytes frame = bytes("A7 02 01 00 A4");
    // Just the bytes before the failure: with failing at 2, A7 02.
    EXPECT_EQ(port.written(), Bytes(frame.begin(), frame.begin() + static_cast<long>(failing)))
        << failing;
    EXPECT_EQ(port.count(Event::WriteFailed), 1u) << failing;
    EXPECT_EQ(port.count(Event::Write), failing) << failing;
    // Not even a timed-out read may appear, since the call must end without waiting for an answer.
    EXPECT_EQ(port.count(Event::Read) + port.count(Event::ReadTimeout), 0u) << failing;
    // The 10 ms before the first byte is the only pause; this failure adds none.
    EXPECT_EQ(port.pauses(), std::vector<std::uint32_t>{10}) << failing;
    EXPECT_EQ(serial, 0xCCCCCCCCu) << failing;
  }
}

TEST_F(Activation, RequestIgnoresAByteNotWritten) {
  // The first byte is lost, the rest still go out; the reader recognises no
  // frame and stays silent.
  unsigned short answer = 0xCCCC;
  port.clear_log();
  port.fail_write(0);
  EXPECT_EQ(rf_request(handle, 0, &answer), RF_NO_RESPONSE);
  // The port takes the second byte, 02, as the length and waits for 5 bytes. Only 4 came, so no
  // answer is sent.
  EXPECT_EQ(port.written(), bytes("02 02 00 A7"));
  EXPECT_EQ(answer, 0xCCCC);
}

TEST_F(Activation, WorkedAnswersGiveTheirOutputs) {
  unsigned int serial = 0;
  // Check byte: A7 ^ 06 = A1, and the serial bytes take it through D9, 8F and BB to A9.
  port.reply(bytes("A7 06 00 00 78 56 34 12 A9"));
  ASSERT_EQ(rf_card(handle, 0, &serial), RF_OK);
  EXPECT_EQ(serial, 0x12345678u);

  serial = 0;
  port.reply(bytes("A7 06 00 00 78 56 34 12 A9"));
  ASSERT_EQ(rf_anticoll(handle, 0, &serial), RF_OK);
  EXPECT_EQ(serial, 0x12345678u);

  unsigned short answer = 0;
  port.reply(bytes("A7 04 00 00 34 12 85"));
  ASSERT_EQ(rf_request(handle, 0, &answer), RF_OK);
  EXPECT_EQ(answer, 0x1234);

  unsigned char sak = 0;
  port.reply(bytes("A7 03 00 00 08 AC"));
  // Uses the serial that rf_anticoll returned above, so the order of these steps matters.
  ASSERT_EQ(rf_select(handle, serial, &sak), RF_OK);
  EXPECT_EQ(sak, 0x08);

  // A bare success: the two leading body bytes and no payload.
  port.reply(bytes("A7 02 00 00 A5"));
  EXPECT_EQ(rf_halt(handle), RF_OK);
}

TEST_F(Activation, SerialGoesBackInTheOrderItCame) {
  unsigned int serial = 0;
  port.reply(ok_response({0xDE, 0xAD, 0x01, 0xF0}));
  // The test compares bytes on the wire, not the integer, so it holds the two calls to the same
  // byte order. DE, AD and F0 have the top bit set and would show a sign extension.
  ASSERT_EQ(rf_anticoll(handle, 0, &serial), RF_OK);
  port.clear_log();
  unsigned char sak = 0;
  port.reply(ok_response({0x08}));
  ASSERT_EQ(rf_select(handle, serial, &sak), RF_OK);
  const Bytes written = port.written();
  // Skips the start byte, the length and the command byte to reach the four serial bytes.
  EXPECT_EQ(Bytes(written.begin() + 3, written.begin() + 7), bytes("DE AD 01 F0"));
}

TEST_F(Activation, SelectSendsEverySerial) {
  unsigned char sak = 0;
  port.reply(ok_response({0x08}));
  ASSERT_EQ(rf_select(handle, 0, &sak), RF_OK);
  port.reply(ok_response({0x08}));
  ASSERT_EQ(rf_select(handle, 0xFFFFFFFFu, &sak), RF_OK);
  // Both frames end in A6 because four equal bytes cancel out in the XOR, leaving A7 ^ 05 ^ 04.
  Bytes expected = bytes("A7 05 04 00 00 00 00 A6");
  for (std::uint8_t b : bytes("A7 05 04 FF FF FF FF A6")) expected.push_back(b);
  // The log was not cleared between the calls, so it holds both frames in a row.
  EXPECT_EQ(port.written(), expected);
}

}  // namespace
}  // namespace velkar::testing
