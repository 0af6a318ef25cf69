// Block read and write, as bytes and as hex text.
#include <gtest/gtest.h>

#include <string>

#include "tests/unit/command_rows.h"

namespace velkar::testing {
namespace {

// 00 11 22 ... FF and its text.
Bytes doubled_bytes() {
  Bytes out;
  // Multiplying by 0x11 repeats the hex digit: 10 gives 0xAA.
  for (int i = 0; i < 16; ++i) out.push_back(static_cast<std::uint8_t>(0x11 * i));
  return out;
}
const char kDoubledText[] = "00112233445566778899AABBCCDDEEFF";
// The same block in lower case, to show that the hex forms accept either case.
const char kDoubledLower[] = "00112233445566778899aabbccddeeff";
const unsigned char kDoubled[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                    0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const unsigned char kAscending[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const char kAscendingText[] = "000102030405060708090A0B0C0D0E0F";

// Length 0x12 is 18: command, block number and 16 data bytes. The data XORs to 0, so the check
// byte is A7 ^ 12 ^ 08 ^ 04 = B9.
const Bytes kWriteFrame = bytes("A7 12 08 04 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF B9");
// Length 0x17 is 23: command, four serial bytes with the lowest first, mode, block number and 16
// data bytes.
const Bytes kCheckWriteFrame =
    bytes("A7 17 0B 78 56 34 12 00 04 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F B7");

// The frames above must be defined before this table, which copies them during start-up in order
// of definition. The byte form and the hex form of a write share one expected frame, so neither
// can drift from the other.
const Row kBlockRows[] = {
    {"rf_read", [](int h, Outputs& o) { return rf_read(h, 200, o.at(0)); }, bytes("A7 02 07 C8 6A"),
     10, 1000, RF_READ_ERROR, false, [](Outputs& e) { e.put(0, pattern(2, 16)); }},
    // 33rd byte of the text buffer is compared too: it must stay.
    {"rf_read_hex", [](int h, Outputs& o) { return rf_read_hex(h, 63, o.text(0)); },
     bytes("A7 02 07 3F 9D"), 10, 1000, RF_READ_ERROR, false,
     [](Outputs& e) { e.put_text(0, pattern_hex(2, 16)); }},
    {"rf_write", [](int h, Outputs&) { return rf_write(h, 4, kDoubled); }, kWriteFrame, 10, 1000,
     RF_FAIL, false, nullptr},
    {"rf_write_hex", [](int h, Outputs&) { return rf_write_hex(h, 4, kDoubledText); }, kWriteFrame,
     10, 1000, RF_FAIL, false, nullptr},
    {"rf_check_write",
     [](int h, Outputs&) { return rf_check_write(h, 0x12345678u, 0x00, 4, kAscending); },
     kCheckWriteFrame, 10, 1000, RF_FAIL, false, nullptr},
    {"rf_check_writehex",
     [](int h, Outputs&) { return rf_check_writehex(h, 0x12345678u, 0x00, 4, kAscendingText); },
     kCheckWriteFrame, 10, 1000, RF_FAIL, false, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Blocks, CommandRow, ::testing::ValuesIn(kBlockRows), row_name<Row>);

// Like read below, captures the block number by value, so that one builder serves every row with
// its own number.
Call read_hex(unsigned char block) {
  return [=](int h, Outputs& o) { return rf_read_hex(h, block, o.text(0)); };
}
Call read(unsigned char block) {
  return [=](int h, Outputs& o) { return rf_read(h, block, o.at(0)); };
}

// The limits differ by call: rf_read_hex stops at block 63, while rf_read and the write calls take
// the whole byte range up to 255. Changing block 4 to FF changes the check byte by the same XOR:
// B9 ^ 04 ^ FF = 42.
const ArgRow kBlockArgs[] = {
    {"read_hex_0", read_hex(0), true, bytes("A7 02 07 00 A2")},
    {"read_hex_63", read_hex(63), true, bytes("A7 02 07 3F 9D")},
    {"read_hex_64", read_hex(64), false, {}},
    {"read_hex_255", read_hex(255), false, {}},
    {"read_64", read(64), true, bytes("A7 02 07 40 E2")},
    {"read_255", read(255), true, bytes("A7 02 07 FF 5D")},
    {"write_255", [](int h, Outputs&) { return rf_write(h, 255, kDoubled); }, true,
     bytes("A7 12 08 FF 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 42")},
    {"write_hex_255", [](int h, Outputs&) { return rf_write_hex(h, 255, kDoubledText); }, true,
     bytes("A7 12 08 FF 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 42")},
    {"check_write_255",
     [](int h, Outputs&) { return rf_check_write(h, 0x12345678u, 0, 255, kAscending); }, true,
     bytes("A7 17 0B 78 56 34 12 00 FF 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 4C")},
    {"check_writehex_255",
     [](int h, Outputs&) { return rf_check_writehex(h, 0x12345678u, 0, 255, kAscendingText); },
     true, bytes("A7 17 0B 78 56 34 12 00 FF 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 4C")},
    {"check_write_mode_FF",
     [](int h, Outputs&) { return rf_check_write(h, 0x12345678u, 0xFF, 4, kAscending); }, true,
     bytes("A7 17 0B 78 56 34 12 FF 04 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 48")},
};
INSTANTIATE_TEST_SUITE_P(Blocks, ArgumentCheck, ::testing::ValuesIn(kBlockArgs), row_name<ArgRow>);

// No expected frame is given here; the two calls of a pair are held against each other. The raw
// bytes serve as the reference for the lower-case text.
const SamePair kBlockForms[] = {
    {"write_lower", [](int h, Outputs&) { return rf_write_hex(h, 9, kDoubledText); },
     [](int h, Outputs&) { return rf_write_hex(h, 9, kDoubledLower); }},
    {"write_bytes", [](int h, Outputs&) { return rf_write(h, 9, kDoubled); },
     [](int h, Outputs&) { return rf_write_hex(h, 9, kDoubledLower); }},
    {"check_write_lower",
     [](int h, Outputs&) { return rf_check_write(h, 0xA1B2C3D4u, 1, 9, kDoubled); },
     [](int h, Outputs&) { return rf_check_writehex(h, 0xA1B2C3D4u, 1, 9, kDoubledLower); }},
    // Characters after the 32nd are not part of the block.
    {"write_hex_ignores_the_rest",
     [](int h, Outputs&) { return rf_write_hex(h, 9, "00112233445566778899AABBCCDDEEFF00"); },
     [](int h, Outputs&) { return rf_write_hex(h, 9, "00112233445566778899AABBCCDDEEFFzz"); }},
};
INSTANTIATE_TEST_SUITE_P(Blocks, SameFrame, ::testing::ValuesIn(kBlockForms), row_name<SamePair>);

TEST(Read, WorkedExampleAsBytesAndAsText) {
  ScriptedPort port;
  const int h = port.open();
  port.reply(ok_response(doubled_bytes()));
  unsigned char data[16] = {};
  ASSERT_EQ(rf_read(h, 4, data), RF_OK);
  EXPECT_EQ(Bytes(data, data + 16), doubled_bytes());
  EXPECT_EQ(port.written(), bytes("A7 02 07 04 A6"));

  port.reply(ok_response(doubled_bytes()));
  // Room for 32 digits and one guard character. The '!' would be overwritten if the call ended the
  // text with a zero.
  char text[33];
  text[32] = '!';
  ASSERT_EQ(rf_read_hex(h, 4, text), RF_OK);
  // The length is given because the text has no terminator.
  EXPECT_EQ(std::string(text, 32), kDoubledText);
  EXPECT_EQ(text[32], '!');
}

TEST(Read, LengthByteHitByNoiseCannotPassAsAShortAnswer) {
  // A full answer whose length byte was damaged to 2: the check byte is
  // then read from the payload, and here it happens to match. The block
  // cannot be in a body of two bytes, so the read fails.
  ScriptedPort port;
  const int h = port.open();
  Bytes reply = ok_response(doubled_bytes());
  // The true length is 0x12, so one flipped bit turns it into 0x02.
  reply[1] = 0x02;
  // With a length of 2 the body is reply[2] and reply[3], both 0, and the check byte is looked for
  // at reply[4], the first payload byte. A7 ^ 02 = A5 makes the first five bytes a well-formed
  // success frame, so only the body's size can give the damage away.
  reply[4] = 0xA7 ^ 0x02 ^ 0x00 ^ 0x00;
  port.reply(reply);
  unsigned char data[16];
  std::memset(data, 0xCC, sizeof data);
  EXPECT_EQ(rf_read(h, 4, data), RF_READ_ERROR);
  // The buffer must still hold its fill, so a failed read may not leave a partial block behind.
  EXPECT_EQ(Bytes(data, data + 16), Bytes(16, 0xCC));
}

}  // namespace
}  // namespace velkar::testing
