// The hex text codec.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "command/hex.h"
#include "tests/support/scripted_port.h"

namespace {

using velkar::hex::bytes_to_hex;
using velkar::hex::hex_digit_value;
using velkar::hex::hex_to_bytes;
using velkar::testing::Bytes;

TEST(HexDigitValue, DigitsAndTheBytesAroundThem) {
  struct Case {
    int byte;
    int value;
  };
  const Case cases[] = {
      {'0', 0},   {'9', 9},   {'A', 10},  {'F', 15},  {'a', 10},  {'f', 15}, {'c', 12},
      {'D', 13},  {'/', -1},  {':', -1},  {'@', -1},  {'G', -1},  {'`', -1}, {'g', -1},
      {' ', -1},  {0x00, -1}, {0x7F, -1}, {0x80, -1}, {0xB0, -1},  // '0' with the top bit set
      {0xC1, -1},                                                  // 'A' with the top bit set
      {0xE1, -1},                                                  // 'a' with the top bit set
      {0xFF, -1},
  };
  // The cast makes 0x80 to 0xFF negative where char is signed, and those must give -1 as well. The
  // table keeps each byte as an int so that a failure prints its number.
  for (const Case& c : cases)
    EXPECT_EQ(hex_digit_value(static_cast<char>(c.byte)), c.value) << "byte " << c.byte;
}

std::uint8_t pair(const char* two) {
  std::uint8_t out = 0;
  hex_to_bytes(two, 1, &out);
  return out;
}

TEST(HexToBytes, PairsOfDigitsAndOfOtherCharacters) {
  struct Case {
    const char* text;
    int byte;
  };
  // A character that is no digit counts as -1, and the byte is high * 16 + low cut to eight bits.
  // So "1G" is 16 - 1 = 0x0F, "AG" is 160 - 1 = 0x9F and "GG" is -16 - 1 = -17 = 0xEF; joining the
  // halves with a bitwise or would give 0xFF for all three. The last text is split in two because
  // \xFF1 would be read as a single escape.
  const Case cases[] = {
      {"aB", 0xAB},
      {"0f", 0x0F},
      {"G0", 0xF0},
      {"G5", 0xF5},
      {"GF", 0xFF},
      {"0G", 0xFF},
      {"1G", 0x0F},
      {"AG", 0x9F},
      {"FG", 0xEF},
      {"GG", 0xEF},
      {"  ", 0xEF},
      {"\0\0", 0xEF},
      {"\xFF"
       "1",
       0xF1},
  };
  for (const Case& c : cases) EXPECT_EQ(pair(c.text), c.byte) << c.text;
}

TEST(HexToBytes, WritesExactlyNBytesFromExactly2NCharacters) {
  std::uint8_t out[4];
  // The fill makes a write past the second byte visible.
  std::memset(out, 0xCC, sizeof out);
  hex_to_bytes("0102030405", 2, out);  // the characters after the fourth are not used
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x01, 0x02, 0xCC, 0xCC}));
}

TEST(HexToBytes, ShortKeyTextWithItsTerminator) {
  // Ten hex characters, their terminating zero and one more zero byte.
  const char text[12] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '\0', '\0'};
  std::uint8_t key[6] = {};
  // The call reads 2 * 6 characters and does not stop at the terminator, so the array must hold
  // all twelve. The last pair is two zero bytes, each worth -1, hence 0xEF.
  hex_to_bytes(text, 6, key);
  EXPECT_EQ(Bytes(key, key + 6), (Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xEF}));
}

const char kDoubled[] = "00112233445566778899AABBCCDDEEFF";

TEST(HexCodec, AscendingDoubledDigitsRoundTrip) {
  std::uint8_t data[16];
  hex_to_bytes(kDoubled, 16, data);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(data[i], 0x11 * i) << i;
  char text[32];
  bytes_to_hex(data, 16, text);
  // The text has no terminator, so its length must be given here.
  EXPECT_EQ(std::string(text, 32), kDoubled);
}

TEST(HexCodec, LowerCaseGivesTheSameBytes) {
  std::uint8_t upper[16];
  std::uint8_t lower[16];
  hex_to_bytes(kDoubled, 16, upper);
  hex_to_bytes("00112233445566778899aabbccddeeff", 16, lower);
  EXPECT_EQ(Bytes(upper, upper + 16), Bytes(lower, lower + 16));
}

TEST(BytesToHex, UpperCaseAndNothingAfterTheText) {
  const std::uint8_t ab = 0xAB;
  char text[3] = {'x', 'x', 'x'};
  bytes_to_hex(&ab, 1, text);
  EXPECT_EQ(text[0], 0x41);
  EXPECT_EQ(text[1], 0x42);
  EXPECT_EQ(text[2], 'x');

  const std::uint8_t ten = 0x0A;
  char two[3] = {'x', 'x', 'x'};
  bytes_to_hex(&ten, 1, two);
  // A value below 0x10 keeps its leading zero, since two characters are written per byte.
  EXPECT_EQ(two[0], 0x30);
  EXPECT_EQ(two[1], 0x41);
  EXPECT_EQ(two[2], 'x');
}

TEST(BytesToHex, EveryByteValueRoundTrips) {
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    char text[2];
    bytes_to_hex(&byte, 1, text);
    const std::string digits = "0123456789ABCDEF";
    // The round trip alone would also pass with lower-case output, because hex_to_bytes accepts
    // both cases.
    EXPECT_NE(digits.find(text[0]), std::string::npos) << b;
    EXPECT_NE(digits.find(text[1]), std::string::npos) << b;
    std::uint8_t back = 0;
    hex_to_bytes(text, 1, &back);
    EXPECT_EQ(back, byte);
  }
}

}  // namespace
