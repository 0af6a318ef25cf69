// Combined one-call operations naming the card by its serial number.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/unit/command_rows.h"

namespace velkar::testing {
namespace {

// Checks single-call card operations against the exact frames they write and the outputs they
// fill. Three tables feed the parameterised tests of test_command_rows.cpp: one for normal
// behaviour, one for extreme arguments, one for pairs of calls that must write the same bytes. The
// tests after the tables script an answer, make the call and read back the results. A frame is A7,
// a length counting the command byte and its arguments, those bytes, and the XOR of everything
// before as check byte.
constexpr unsigned int kSerial = 0x12345678u;          // 78 56 34 12 on the wire
// Pattern byte p is 0x40 + p, so these positions hold 42 43 44 45, read low byte first.
constexpr std::uint32_t kPatternSerial = 0x45444342u;  // body positions 2 to 5
const unsigned char kAscending[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// Length 0x17 is 23: one command byte, two one-byte arguments, four serial bytes and sixteen of
// data. The byte form and the text form of the write must both produce it.
const Bytes kWriteFrame =
    bytes("A7 17 0E 00 04 78 56 34 12 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F B2");

// rf_HL_initval takes its value by address, so the captureless lambda needs an object at namespace
// scope. 100 goes out as 64 00 00 00.
const int kHundred = 100;

// Second outputs sit at offset 40, clear of a 32-character text and the
// byte after it.
const Row kCombinedRows[] = {
    {"rf_HL_authentication",
     [](int h, Outputs&) { return rf_HL_authentication(h, 0, kSerial, 0, 1); },
     bytes("A7 08 0C 00 78 56 34 12 00 01 AA"), 10, 1000, RF_FAIL, false, nullptr},
    {"rf_HL_read",
     [](int h, Outputs& o) { return rf_HL_read(h, 0, 4, kSerial, o.at(0), o.u32(40)); },
     bytes("A7 07 0D 00 04 78 56 34 12 A1"), 10, 1000, RF_FAIL, false,
     [](Outputs& e) {
       // The data follows the serial at body positions 6 to 21, so bytes 46 to 55 are expected.
       e.put(0, pattern(6, 16));
       e.put_u32(40, kPatternSerial);
     }},
    {"rf_HL_readhex",
     [](int h, Outputs& o) { return rf_HL_readhex(h, 0, 4, kSerial, o.text(0), o.u32(40)); },
     bytes("A7 07 0D 00 04 78 56 34 12 A1"), 10, 1000, RF_FAIL, false,
     [](Outputs& e) {
       e.put_text(0, pattern_hex(6, 16));
       e.put_u32(40, kPatternSerial);
     }},
    {"rf_HL_write", [](int h, Outputs&) { return rf_HL_write(h, 0, 4, kSerial, kAscending); },
     kWriteFrame, 10, 1000, RF_FAIL, false, nullptr},
    {"rf_HL_writehex",
     [](int h, Outputs&) {
       // Lowercase digits here must give the same frame as the byte array.
       return rf_HL_writehex(h, 0, 4, kSerial, "000102030405060708090a0b0c0d0e0f");
     },
     kWriteFrame, 10, 1000, RF_FAIL, false, nullptr},
    {"rf_HL_initval", [](int h, Outputs&) { return rf_HL_initval(h, 0, 4, kSerial, &kHundred); },
     bytes("A7 0B 1C 00 04 78 56 34 12 64 00 00 00 D8"), 0, 1000, RF_FAIL, false, nullptr},
    {"rf_HL_increment",
     [](int h, Outputs& o) { return rf_HL_increment(h, 0, 4, kSerial, 1, o.u32(0), o.i32(4)); },
     bytes("A7 0B 1D 00 04 78 56 34 12 01 00 00 00 BC"), 0, 1000, RF_FAIL, false,
     [](Outputs& e) {
       e.put_u32(0, kPatternSerial);
       // Body positions 6 to 9 hold 46 47 48 49. The output is a signed int, but its four bytes
       // are the same, so the unsigned helper can set the expectation.
       e.put_u32(4, 0x49484746u);
     }},
    {"rf_HL_decrement",
     [](int h, Outputs& o) { return rf_HL_decrement(h, 0, 4, kSerial, 1, o.u32(0), o.i32(4)); },
     bytes("A7 0B 1E 00 04 78 56 34 12 01 00 00 00 BF"), 0, 1000, RF_FAIL, false,
     [](Outputs& e) {
       e.put_u32(0, kPatternSerial);
       e.put_u32(4, 0x49484746u);
     }},
};
// Each row runs through every CommandRow test. The prefix must stay unique among instantiations of
// that fixture, which the device rows also use.
INSTANTIATE_TEST_SUITE_P(Combined, CommandRow, ::testing::ValuesIn(kCombinedRows), row_name<Row>);

// The combined operations refuse no mode, block, sector, serial or value.
const int kMinValue = INT32_MIN;
const ArgRow kCombinedArgs[] = {
    {"authentication_FF",
     [](int h, Outputs&) { return rf_HL_authentication(h, 0xFF, 0xFFFFFFFFu, 0xFF, 0xFF); }, true,
     bytes("A7 08 0C FF FF FF FF FF FF FF 5C")},
    {"read_FF",
     [](int h, Outputs& o) { return rf_HL_read(h, 0xFF, 0xFF, 0xFFFFFFFFu, o.at(0), o.u32(40)); },
     true, bytes("A7 07 0D FF FF FF FF FF FF AD")},
    {"readhex_FF",
     [](int h, Outputs& o) {
       // The six FF bytes cancel in the XOR, leaving A7 ^ 07 ^ 0D = AD.
       return rf_HL_readhex(h, 0xFF, 0xFF, 0xFFFFFFFFu, o.text(0), o.u32(40));
     },
     true, bytes("A7 07 0D FF FF FF FF FF FF AD")},
    {"initval_FF_min",
     [](int h, Outputs&) { return rf_HL_initval(h, 0xFF, 0xFF, 0xFFFFFFFFu, &kMinValue); }, true,
     bytes("A7 0B 1C FF FF FF FF FF FF 00 00 00 80 30")},
    {"increment_FF_max",
     [](int h, Outputs& o) {
       return rf_HL_increment(h, 0xFF, 0xFF, 0xFFFFFFFFu, INT32_MAX, o.u32(0), o.i32(4));
     },
     true, bytes("A7 0B 1D FF FF FF FF FF FF FF FF FF 7F 31")},
    {"decrement_FF_min",
     [](int h, Outputs& o) {
       // The step goes out as its plain two's complement bytes, 00 00 00 80, even for a decrement;
       // nothing is negated or refused.
       return rf_HL_decrement(h, 0xFF, 0xFF, 0xFFFFFFFFu, INT32_MIN, o.u32(0), o.i32(4));
     },
     true, bytes("A7 0B 1E FF FF FF FF FF FF 00 00 00 80 32")},
};
INSTANTIATE_TEST_SUITE_P(Combined, ArgumentCheck, ::testing::ValuesIn(kCombinedArgs),
                         row_name<ArgRow>);

// No frame is spelled out here: the two calls are only compared with each other, so the expected
// bytes need no upkeep.
const SamePair kCombinedForms[] = {
    {"write_upper", [](int h, Outputs&) { return rf_HL_write(h, 7, 255, 0xFFFFFFFFu, kAscending); },
     [](int h, Outputs&) {
       return rf_HL_writehex(h, 7, 255, 0xFFFFFFFFu, "000102030405060708090A0B0C0D0E0F");
     }},
    {"write_lower",
     [](int h, Outputs&) {
       return rf_HL_writehex(h, 7, 255, 0, "ABCDEFABCDEFABCDEFABCDEFABCDEFAB");
     },
     [](int h, Outputs&) {
       return rf_HL_writehex(h, 7, 255, 0, "abcdefabcdefabcdefabcdefabcdefab");
     }},
};
INSTANTIATE_TEST_SUITE_P(Combined, SameFrame, ::testing::ValuesIn(kCombinedForms),
                         row_name<SamePair>);

// Answer to a read: the serial low byte first, then sixteen data bytes D0 to DF.
Bytes read_answer() {
  Bytes payload = bytes("78 56 34 12");
  for (int i = 0; i < 16; ++i) payload.push_back(static_cast<std::uint8_t>(0xD0 + i));
  return ok_response(payload);
}

TEST(HLRead, WorkedExampleAsBytesAndAsText) {
  ScriptedPort port;
  const int h = port.open();
  unsigned char data[16] = {};
  unsigned int serial_out = 0;
  port.reply(read_answer());
  ASSERT_EQ(rf_HL_read(h, 0, 4, kSerial, data, &serial_out), RF_OK);
  EXPECT_EQ(serial_out, kSerial);
  EXPECT_EQ(data[0], 0xD0);
  EXPECT_EQ(data[15], 0xDF);

  char text[33];
  // A marker just past the 32 digits: the text form writes no terminating zero, so a caller must
  // know the length.
  text[32] = '!';
  // Cleared so that the second call has to fill it again.
  serial_out = 0;
  port.reply(read_answer());
  ASSERT_EQ(rf_HL_readhex(h, 0, 4, kSerial, text, &serial_out), RF_OK);
  EXPECT_EQ(std::string(text, 32), "D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF");
  EXPECT_EQ(text[32], '!');
  EXPECT_EQ(serial_out, kSerial);
}

TEST(HLIncrement, WorkedExampleGivesSerialAndValue) {
  ScriptedPort port;
  const int h = port.open();
  unsigned int serial_out = 0;
  int value_out = 0;
  port.reply(ok_response(bytes("78 56 34 12 63 00 00 00")));
  ASSERT_EQ(rf_HL_increment(h, 0, 4, kSerial, 1, &serial_out, &value_out), RF_OK);
  EXPECT_EQ(serial_out, kSerial);
  EXPECT_EQ(value_out, 99);
  // FE FF FF FF is -2. It doesn't follow from 99 and a step of -3, which shows that the value
  // comes from the answer and is not computed locally.
  port.reply(ok_response(bytes("78 56 34 12 FE FF FF FF")));
  ASSERT_EQ(rf_HL_decrement(h, 0, 4, kSerial, -3, &serial_out, &value_out), RF_OK);
  EXPECT_EQ(value_out, -2);
  // The log still holds the increment frame too, so only the last 14 bytes belong to the
  // decrement. The size check keeps the iterator arithmetic in range.
  const Bytes written = port.written();
  ASSERT_GE(written.size(), 14u);
  EXPECT_EQ(Bytes(written.end() - 14, written.end()),
            bytes("A7 0B 1E 00 04 78 56 34 12 FD FF FF FF BC"));
}

// The value is passed by address but is input only: -2 goes out as FE FF FF FF and the variable
// keeps it.
TEST(HLInitval, ReadsTheValueAndLeavesIt) {
  ScriptedPort port;
  const int h = port.open();
  int value = -2;
  port.reply(ok_response());
  ASSERT_EQ(rf_HL_initval(h, 1, 2, 0, &value), RF_OK);
  EXPECT_EQ(value, -2);
  EXPECT_EQ(port.written(), bytes("A7 0B 1C 01 02 00 00 00 00 FE FF FF FF B2"));
}

}  // namespace
}  // namespace velkar::testing
