// Keys and authentication, and the host-side key derivation.
#include <gtest/gtest.h>

#include <array>

#include "tests/unit/command_rows.h"

namespace velkar::testing {
namespace {

const unsigned char kKey[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
// These two keys share no byte value, so a frame that carries them in the wrong order cannot
// match.
const unsigned char kFirstKey[6] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16};
const unsigned char kSecondKey[6] = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26};

// Each expected frame is A7, a count of the bytes from the command to the last argument, those
// bytes, and the XOR of everything before it. For rf_authentication the count is 03 for 09 00 01,
// and A7 ^ 03 ^ 09 ^ 00 ^ 01 = AC. When an argument in a row changes, the last byte of its frame
// must change with it. The final member is nullptr where the call has no output value to compare.
const Row kKeyRows[] = {
    {"rf_load_key", [](int h, Outputs&) { return rf_load_key(h, 0x60, 39, kKey); },
     bytes("A7 09 05 60 27 A0 A1 A2 A3 A4 A5 ED"), 10, 1000, RF_FAIL, false, nullptr},
    {"rf_load_key_hex",
     [](int h, Outputs&) { return rf_load_key_hex(h, 0x60, 15, "a0A1a2A3a4A5"); },
     bytes("A7 09 05 60 0F A0 A1 A2 A3 A4 A5 C5"), 10, 1000, RF_FAIL, false, nullptr},
    {"rf_authentication", [](int h, Outputs&) { return rf_authentication(h, 0, 1); },
     bytes("A7 03 09 00 01 AC"), 10, 1000, RF_FAIL, false, nullptr},
    {"rf_authentication_2",
     [](int h, Outputs&) { return rf_authentication_2(h, 0x60, 0x04, 0xFF); },
     bytes("A7 04 0F 60 04 FF 37"), 10, 1000, RF_FAIL, false, nullptr},
    {"rf_changeb3",
     [](int h, Outputs&) { return rf_changeb3(h, 0xFF, kFirstKey, 7, 6, 5, 4, 0, kSecondKey); },
     bytes("A7 13 0A FF 11 12 13 14 15 16 07 06 05 04 00 21 22 23 24 25 26 41"), 10, 1000, RF_FAIL,
     false, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Keys, CommandRow, ::testing::ValuesIn(kKeyRows), row_name<Row>);

// The sector is captured by value because the returned function runs long after this one has
// ended. The key needs no capture, as it lives at namespace scope.
Call load_key(unsigned char sector) {
  return [=](int h, Outputs&) { return rf_load_key(h, 0x60, sector, kKey); };
}
Call load_key_hex(unsigned char sector) {
  return [=](int h, Outputs&) { return rf_load_key_hex(h, 0x60, sector, "A0A1A2A3A4A5"); };
}
// Only the four access values and the reserved byte vary here; the other arguments stay fixed, so
// a refused row can be put down to one of those five.
Call changeb3(std::array<unsigned char, 4> access, unsigned char reserved) {
  return [=](int h, Outputs&) {
    return rf_changeb3(h, 0x01, kFirstKey, access[0], access[1], access[2], access[3], reserved,
                       kSecondKey);
  };
}

// The accepted row of kKeyArgs copies this frame. Both are built at run time in the order they are
// defined in one source file, so the frame has to stay ahead of the table.
const Bytes kAllSeven = bytes("A7 13 0A 01 11 12 13 14 15 16 07 07 07 07 00 21 22 23 24 25 26 BF");

// The bool says whether the arguments are accepted; a refused row has no frame. The two ways to
// load a key have different sector limits: rf_load_key takes 0 to 39, while rf_load_key_hex stops
// at 15 and refuses 16 and 39. The mode byte is not limited, as 0xFF goes out unchanged. For
// rf_changeb3 an access value may be at most 7, tried at each of the four positions, and the
// reserved byte must be 0.
const ArgRow kKeyArgs[] = {
    {"load_key_0", load_key(0), true, bytes("A7 09 05 60 00 A0 A1 A2 A3 A4 A5 CA")},
    {"load_key_39", load_key(39), true, bytes("A7 09 05 60 27 A0 A1 A2 A3 A4 A5 ED")},
    {"load_key_40", load_key(40), false, {}},
    {"load_key_mode_FF", [](int h, Outputs&) { return rf_load_key(h, 0xFF, 0, kKey); }, true,
     bytes("A7 09 05 FF 00 A0 A1 A2 A3 A4 A5 55")},
    {"load_key_hex_mode_FF",
     [](int h, Outputs&) { return rf_load_key_hex(h, 0xFF, 15, "A0A1A2A3A4A5"); }, true,
     bytes("A7 09 05 FF 0F A0 A1 A2 A3 A4 A5 5A")},
    {"load_key_255", load_key(255), false, {}},
    {"load_key_hex_15", load_key_hex(15), true, bytes("A7 09 05 60 0F A0 A1 A2 A3 A4 A5 C5")},
    {"load_key_hex_16", load_key_hex(16), false, {}},
    {"load_key_hex_39", load_key_hex(39), false, {}},
    {"changeb3_all_7", changeb3({7, 7, 7, 7}, 0), true, kAllSeven},
    {"changeb3_access0_8", changeb3({8, 7, 7, 7}, 0), false, {}},
    {"changeb3_access1_8", changeb3({7, 8, 7, 7}, 0), false, {}},
    {"changeb3_access2_8", changeb3({7, 7, 8, 7}, 0), false, {}},
    {"changeb3_access3_8", changeb3({7, 7, 7, 8}, 0), false, {}},
    {"changeb3_access3_FF", changeb3({7, 7, 7, 0xFF}, 0), false, {}},
    {"changeb3_reserved_1", changeb3({7, 7, 7, 7}, 1), false, {}},
    {"changeb3_reserved_80", changeb3({0, 0, 0, 0}, 0x80), false, {}},
};
INSTANTIATE_TEST_SUITE_P(Keys, ArgumentCheck, ::testing::ValuesIn(kKeyArgs), row_name<ArgRow>);

// Both calls of a pair must put the same bytes on the line, so no frame is spelled out. The pairs
// tie the binary key to its hex text, and upper case to lower and mixed case.
const SamePair kKeyForms[] = {
    {"load_key_upper", [](int h, Outputs&) { return rf_load_key(h, 0x60, 3, kKey); },
     [](int h, Outputs&) { return rf_load_key_hex(h, 0x60, 3, "A0A1A2A3A4A5"); }},
    {"load_key_lower", [](int h, Outputs&) { return rf_load_key_hex(h, 0x60, 3, "A0A1A2A3A4A5"); },
     [](int h, Outputs&) { return rf_load_key_hex(h, 0x60, 3, "a0a1a2a3a4a5"); }},
    {"load_key_ascending",
     [](int h, Outputs&) {
       const unsigned char key[6] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB};
       return rf_load_key(h, 0, 0, key);
     },
     [](int h, Outputs&) { return rf_load_key_hex(h, 0, 0, "0123456789aB"); }},
    // Only the first twelve characters are the key.
    {"load_key_hex_ignores_the_rest",
     [](int h, Outputs&) { return rf_load_key_hex(h, 0, 0, "FFFFFFFFFFFF0"); },
     [](int h, Outputs&) { return rf_load_key_hex(h, 0, 0, "FFFFFFFFFFFFx"); }},
};
INSTANTIATE_TEST_SUITE_P(Keys, SameFrame, ::testing::ValuesIn(kKeyForms), row_name<SamePair>);

TEST(LoadKeyHex, ANonDigitStillSendsItsConvertedByte) {
  ScriptedPort port;
  const int h = port.open();
  port.reply(ok_response());
  // The text is not checked for digits. The last pair "G5" becomes -16 + 5 = -11 = 0xF5, the frame
  // is sent with that byte, and the result is that of the exchange.
  EXPECT_EQ(rf_load_key_hex(h, 0x60, 1, "A0A1A2A3A4G5"), RF_OK);
  EXPECT_EQ(port.written(), bytes("A7 09 05 60 01 A0 A1 A2 A3 A4 F5 9B"));
}

TEST(Authentication, EveryByteValueIsSent) {
  ScriptedPort port;
  const int h = port.open();
  // Both answers are queued before the first call, one for each exchange. The port keeps what both
  // calls wrote, so the expected bytes are the two frames joined.
  port.reply(ok_response());
  port.reply(ok_response());
  ASSERT_EQ(rf_authentication(h, 0xFF, 0xFF), RF_OK);
  ASSERT_EQ(rf_authentication_2(h, 0, 0, 0), RF_OK);
  Bytes expected = bytes("A7 03 09 FF FF AD");
  for (std::uint8_t b : bytes("A7 04 0F 00 00 00 AC")) expected.push_back(b);
  EXPECT_EQ(port.written(), expected);
}

// The number is unsigned so that values with the top bit set can be written plainly in the list;
// the test casts it to the int that rf_CalPWD takes.
struct Derived {
  std::uint32_t number;
  const char* key;
};

class CalPWD : public ::testing::TestWithParam<Derived> {};

// Pinned: keys for the same cards are computed elsewhere with the same
// formula, so these bytes must never change.
TEST_P(CalPWD, GivesThePinnedKeyAndWritesExactlySixBytes) {
  ScriptedPort port;
  unsigned char key[8];
  // Two extra bytes with a known fill follow the six of the key and must survive the call.
  std::memset(key, 0xCC, sizeof key);
  rf_CalPWD(static_cast<int>(GetParam().number), key);
  EXPECT_EQ(Bytes(key, key + 6), bytes(GetParam().key)) << std::hex << GetParam().number;
  EXPECT_EQ(key[6], 0xCC);
  EXPECT_EQ(key[7], 0xCC);
  // The second buffer starts as zeros where the first held 0xCC, so equal keys show that the
  // result depends on the number and not on what the buffer held before.
  unsigned char again[6] = {};
  rf_CalPWD(static_cast<int>(GetParam().number), again);
  EXPECT_EQ(Bytes(again, again + 6), Bytes(key, key + 6));
  // The derivation takes no handle and must leave the port untouched.
  EXPECT_TRUE(port.events().empty());
}

// The last list entries include numbers whose top bit is set, such as 0x9ABCDEF1, which arrive as
// negative ints; the derivation must give the pinned bytes for these too.
INSTANTIATE_TEST_SUITE_P(Pinned, CalPWD,
                         ::testing::Values(Derived{0x00000000u, "00 00 00 00 00 00"},
                                           Derived{0x00000001u, "01 01 01 01 01 01"},
                                           Derived{0x01020304u, "04 0A 02 08 00 06"},
                                           Derived{0x12345678u, "88 54 C4 90 00 CC"},
                                           Derived{0x7F80FF01u, "FF FD FF 01 FF FD"},
                                           Derived{0x9ABCDEF1u, "99 55 D5 91 11 CD"},
                                           Derived{0xFFFFFFFEu, "03 01 03 01 03 01"}));

}  // namespace
}  // namespace velkar::testing
