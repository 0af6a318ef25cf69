// 16-bit value commands and the key change.
#include <gtest/gtest.h>

#include "tests/unit/command_rows.h"

namespace velkar::testing {
namespace {

constexpr unsigned int kSerial = 0x12345678u;
// The serial 0x12345678 travels least significant byte first, as 78 56 34 12. Then come the first
// key, the two access bytes and the second key. The count 14 hex is 20: the command, the mode, 4 +
// 6 + 2 + 6.
const Bytes kChangeFrame =
    bytes("A7 14 22 60 78 56 34 12 A0 A1 A2 A3 A4 A5 01 02 B0 B1 B2 B3 B4 B5 FA");

// The value 300 is 0x012C and is sent as 2C 01. The block given to rf_decrement_transfer does not
// show in its frame: the byte after the command is 00 for block 4 here, and for 9 and 255 in
// kMlArgs.
const Row kMlRows[] = {
    {"rf_initval_ml", [](int h, Outputs&) { return rf_initval_ml(h, 300); },
     bytes("A7 03 1F 2C 01 96"), 0, 1000, RF_FAIL, false, nullptr},
    {"rf_readval_ml", [](int h, Outputs& o) { return rf_readval_ml(h, o.u16(0)); },
     bytes("A7 01 20 86"), 0, 1000, RF_FAIL, false, [](Outputs& e) { e.put_u16(0, 0x4342); }},
    {"rf_decrement_transfer", [](int h, Outputs&) { return rf_decrement_transfer(h, 4, 300); },
     bytes("A7 04 21 00 2C 01 AF"), 0, 1000, RF_FAIL, false, nullptr},
    {"rf_change_ml",
     [](int h, Outputs& o) {
       return rf_change_ml(h, 0x60, kSerial, "A0A1A2A3A4A5", 0x01, 0x02, "b0b1b2b3b4b5", o.u32(0));
     },
     kChangeFrame, 10, 1000, RF_FAIL, false, [](Outputs& e) { e.put_u32(0, 0x45444342u); }},
};
INSTANTIATE_TEST_SUITE_P(Ml, CommandRow, ::testing::ValuesIn(kMlRows), row_name<Row>);

const ArgRow kMlArgs[] = {
    {"decrement_transfer_block_9", [](int h, Outputs&) { return rf_decrement_transfer(h, 9, 300); },
     true, bytes("A7 04 21 00 2C 01 AF")},
    {"decrement_transfer_block_255",
     [](int h, Outputs&) { return rf_decrement_transfer(h, 255, 0xFFFF); }, true,
     bytes("A7 04 21 00 FF FF 82")},
    {"initval_ml_0", [](int h, Outputs&) { return rf_initval_ml(h, 0); }, true,
     bytes("A7 03 1F 00 00 BB")},
    {"change_ml_non_digits",
     [](int h, Outputs& o) {
       // Non-digits are converted, not refused. Each "GG" gives EF, and the second text splits
       // into 0G, G0, 1G, aB, Ab and 00, which become FF, F0, 0F, AB, AB and 00.
       return rf_change_ml(h, 0xFF, 0, "GGGGGGGGGGGG", 0, 0, "0GG01GaBAb00", o.u32(0));
     },
     true, bytes("A7 14 22 FF 00 00 00 00 EF EF EF EF EF EF 00 00 FF F0 0F AB AB 00 6E")},
    {"change_ml_access_FF",
     [](int h, Outputs& o) {
       // Two equal access bytes cancel out in the XOR, so the last byte is F9, against FA for 01
       // and 02 in kChangeFrame.
       return rf_change_ml(h, 0x60, kSerial, "A0A1A2A3A4A5", 0xFF, 0xFF, "B0B1B2B3B4B5", o.u32(0));
     },
     true, bytes("A7 14 22 60 78 56 34 12 A0 A1 A2 A3 A4 A5 FF FF B0 B1 B2 B3 B4 B5 F9")},
};
INSTANTIATE_TEST_SUITE_P(Ml, ArgumentCheck, ::testing::ValuesIn(kMlArgs), row_name<ArgRow>);

// Each pair swaps case or adds trailing characters in both key texts, so neither text can be
// handled differently from the other unnoticed.
const SamePair kMlForms[] = {
    {"change_ml_case",
     [](int h, Outputs& o) {
       return rf_change_ml(h, 0x60, kSerial, "a0a1a2a3a4a5", 1, 2, "B0B1B2B3B4B5", o.u32(0));
     },
     [](int h, Outputs& o) {
       return rf_change_ml(h, 0x60, kSerial, "A0A1A2A3A4A5", 1, 2, "b0b1b2b3b4b5", o.u32(0));
     }},
    // Characters after the twelfth of either text are not read.
    {"change_ml_ignores_the_rest",
     [](int h, Outputs& o) {
       return rf_change_ml(h, 0x60, kSerial, "A0A1A2A3A4A5FF", 1, 2, "B0B1B2B3B4B5", o.u32(0));
     },
     [](int h, Outputs& o) {
       return rf_change_ml(h, 0x60, kSerial, "A0A1A2A3A4A500", 1, 2, "B0B1B2B3B4B5??", o.u32(0));
     }},
};
INSTANTIATE_TEST_SUITE_P(Ml, SameFrame, ::testing::ValuesIn(kMlForms), row_name<SamePair>);

TEST(ReadvalMl, ValueComesBackLeastSignificantByteFirst) {
  ScriptedPort port;
  const int h = port.open();
  unsigned short value = 0;
  port.reply(ok_response({0x2C, 0x01}));
  ASSERT_EQ(rf_readval_ml(h, &value), RF_OK);
  // The answer 2C 01 is read as 0x2C + 0x01 * 256 = 44 + 256 = 300.
  EXPECT_EQ(value, 300);
}

TEST(ChangeMl, WorkedAnswerGivesTheSerial) {
  ScriptedPort port;
  const int h = port.open();
  // Starting from zero shows that the serial is taken from the answer, whose bytes are in the same
  // order as in the request.
  unsigned int serial_out = 0;
  port.reply(ok_response({0x78, 0x56, 0x34, 0x12}));
  ASSERT_EQ(rf_change_ml(h, 0x60, kSerial, "A0A1A2A3A4A5", 1, 2, "B0B1B2B3B4B5", &serial_out),
            RF_OK);
  EXPECT_EQ(serial_out, kSerial);
  EXPECT_EQ(port.written(), kChangeFrame);
}

}  // namespace
}  // namespace velkar::testing
