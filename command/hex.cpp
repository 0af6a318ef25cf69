/*
 * Converts between bytes and hex text one digit at a time, keeping no state and leaving buffer
 * sizes to the caller.
 */
#include "command/hex.h"

namespace velkar::hex {

int hex_digit_value(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - ('a' - 10);
  if (b >= 'A' && b <= 'F') return b - ('A' - 10);
  return -1;
}

void hex_to_bytes(const char* text, std::size_t n, std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto high = static_cast<std::uint8_t>(hex_digit_value(text[2 * i]));
    const auto low = static_cast<std::uint8_t>(hex_digit_value(text[2 * i + 1]));
    // Added, not ORed, so a bad low digit also changes the high nibble: "1G" gives 0x10 + 0xFF,
    // cut to 0x0F.
    out[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(high << 4) + low);
  }
}

namespace {
// Needs v below 16, which the shift and mask in bytes_to_hex ensure; 11 gives 'B'.
char digit(unsigned v) { return static_cast<char>(v < 10 ? '0' + v : 'A' - 10 + v); }
}  // namespace

void bytes_to_hex(const std::uint8_t* bytes, std::size_t n, char* text) {
  for (std::size_t i = 0; i < n; ++i) {
    text[2 * i] = digit(static_cast<unsigned>(bytes[i] >> 4));
    text[2 * i + 1] = digit(static_cast<unsigned>(bytes[i] & 0x0F));
  }
}

}  // namespace velkar::hex
