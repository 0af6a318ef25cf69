/*
 * Converts between bytes and hex text, high digit first, reading either letter case and writing
 * upper case.
 */
#include "hex.h"

namespace velkar::hex {

int hex_digit_value(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x30 && b <= 0x39) return b - 0x30;
  if (b >= 0x61 && b <= 0x66) return b - 0x57;
  if (b >= 0x41 && b <= 0x46) return b - 0x37;
  return -1;
}

// text must hold 2 * n characters. A character that is no hex digit is not reported: its -1
// becomes 0xFF, so "G1" yields 0xF1.
void hex_to_bytes(const char* text, std::size_t n, std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto high = static_cast<std::uint8_t>(hex_digit_value(text[2 * i]));
    const auto low = static_cast<std::uint8_t>(hex_digit_value(text[2 * i + 1]));
    out[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(high << 4) + low);
  }
}

namespace {
char digit(unsigned v) { return static_cast<char>(v < 10 ? v + 0x30 : v + 0x37); }
}  // namespace

// Writes 2 * n characters and no terminating zero.
void bytes_to_hex(const std::uint8_t* bytes, std::size_t n, char* text) {
  for (std::size_t i = 0; i < n; ++i) {
    text[2 * i] = digit(static_cast<unsigned>(bytes[i] >> 4));
    text[2 * i + 1] = digit(static_cast<unsigned>(bytes[i] & 0x0F));
  }
}

}  // namespace velkar::hex
