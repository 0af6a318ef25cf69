// Value blocks: a 32-bit value in one block.
#include <gtest/gtest.h>

#include "tests/unit/command_rows.h"

namespace velkar::testing {
namespace {

// Each row pairs a call with the exact frame it should put on the line: start byte A7, a count of
// the bytes between itself and the checksum, command, block, an optional 32-bit value low byte
// first, then the XOR of everything before it. For rf_initval(h, 4, 100), A7^06^16^04^64 gives D7.
// The two tables feed the shared CommandRow and ArgumentCheck suites, while the last test scripts
// its own replies to check how rf_readval decodes them.
const Row kValueRows[] = {
    {"rf_initval", [](int h, Outputs&) { return rf_initval(h, 4, 100); },
     bytes("A7 06 16 04 64 00 00 00 D7"), 0, 1000, RF_FAIL, false, nullptr},
    {"rf_increment", [](int h, Outputs&) { return rf_increment(h, 4, 1); },
     bytes("A7 06 17 04 01 00 00 00 B3"), 0, 1000, RF_FAIL, false, nullptr},
    {"rf_decrement", [](int h, Outputs&) { return rf_decrement(h, 5, -1); },
     bytes("A7 06 18 05 FF FF FF FF BC"), 0, 1000, RF_FAIL, false, nullptr},
    {"rf_readval", [](int h, Outputs& o) { return rf_readval(h, 4, o.i32(0)); },
     bytes("A7 02 19 04 B8"), 0, 1000, RF_FAIL, false,
     [](Outputs& e) { e.put_u32(0, 0x45444342u); }},
    {"rf_restore", [](int h, Outputs&) { return rf_restore(h, 4); }, bytes("A7 02 1A 04 BB"), 0,
     1000, RF_FAIL, false, nullptr},
    {"rf_transfer", [](int h, Outputs&) { return rf_transfer(h, 5); }, bytes("A7 02 1B 05 BB"), 0,
     1000, RF_FAIL, false, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Values, CommandRow, ::testing::ValuesIn(kValueRows), row_name<Row>);

// No block number or value is refused by the library.
const ArgRow kValueArgs[] = {
    {"initval_255_min", [](int h, Outputs&) { return rf_initval(h, 255, INT32_MIN); }, true,
     bytes("A7 06 16 FF 00 00 00 80 C8")},
    {"readval_255", [](int h, Outputs& o) { return rf_readval(h, 255, o.i32(0)); }, true,
     bytes("A7 02 19 FF 43")},
    {"restore_255", [](int h, Outputs&) { return rf_restore(h, 255); }, true,
     bytes("A7 02 1A FF 40")},
    {"increment_255_max", [](int h, Outputs&) { return rf_increment(h, 255, INT32_MAX); }, true,
     bytes("A7 06 17 FF FF FF FF 7F C9")},
    {"decrement_255_min", [](int h, Outputs&) { return rf_decrement(h, 255, INT32_MIN); }, true,
     bytes("A7 06 18 FF 00 00 00 80 C6")},
    {"transfer_255", [](int h, Outputs&) { return rf_transfer(h, 255); }, true,
     bytes("A7 02 1B FF 41")},
};
// Block 255 and the extreme values show that the block fills one whole byte and the sign bit
// travels in the last value byte: INT32_MIN goes out as 00 00 00 80. The Values prefix can be used
// twice because the fixtures differ.
INSTANTIATE_TEST_SUITE_P(Values, ArgumentCheck, ::testing::ValuesIn(kValueArgs), row_name<ArgRow>);

TEST(Readval, ValuesComeBackLeastSignificantByteFirst) {
  ScriptedPort port;
  const int h = port.open();
  int value = 0;
  port.reply(ok_response({0x64, 0x00, 0x00, 0x00}));
  ASSERT_EQ(rf_readval(h, 4, &value), RF_OK);
  EXPECT_EQ(value, 100);
  // Each reply is scripted before the read that consumes it. The expected results all differ, so a
  // value left over from the previous read would fail.
  port.reply(ok_response({0xFF, 0xFF, 0xFF, 0xFF}));
  ASSERT_EQ(rf_readval(h, 4, &value), RF_OK);
  EXPECT_EQ(value, -1);
  port.reply(ok_response({0x00, 0x00, 0x00, 0x80}));
  ASSERT_EQ(rf_readval(h, 4, &value), RF_OK);
  EXPECT_EQ(value, INT32_MIN);
}

}  // namespace
}  // namespace velkar::testing
