// Hex text: two characters per byte, high nibble first. Counted, never
// terminated; total: a character that is not a hex digit converts by a fixed
// rule instead of failing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkar::hex {

// 0 to 15 for '0'-'9', 'a'-'f', 'A'-'F'; -1 for every other byte.
int hex_digit_value(char c);

// Converts exactly 2n characters of `text` into n bytes at `out`. Each byte
// is (16 * H + L) mod 256 of the two digit values, computed on 8 bits, so a
// non-digit (-1) enters as 0xFF.
void hex_to_bytes(const char* text, std::size_t n, std::uint8_t* out);

// Writes exactly 2n upper-case characters for n bytes; nothing else.
void bytes_to_hex(const std::uint8_t* bytes, std::size_t n, char* text);

}  // namespace velkar::hex
