// Text forms the tool reads and prints: strict hex, numbers and hexdump
// lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkar::cardlib {

using Bytes = std::vector<std::uint8_t>;

// Parses exactly `size` bytes of hex text (2 digits a byte, either case;
// spaces and ':' between bytes are allowed). Throws UsageError naming `what`
// when the length is wrong or a character is not a hex digit: the library
// converts any character by a fixed rule and never complains, so the tool
// is where bad text has to be caught.
Bytes parse_hex(const std::string& text, std::size_t size, const std::string& what);

// The value of one hex digit (either case), or -1 for any other character.
int hex_value(char c);

// Upper-case hex, no separators.
std::string to_hex(const std::uint8_t* data, std::size_t size);
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

// Parses a whole decimal or 0x-prefixed hex integer in [lo, hi]; throws
// UsageError naming `what` otherwise.
long long parse_integer(const std::string& text, long long lo, long long hi,
                        const std::string& what);

// Text from outside the tool (a USB device's strings, a probe's words, a
// file's or a network peer's bytes) as it may reach a terminal, where a
// control character would be obeyed rather than shown: printable UTF-8
// stays as it is; each byte of a C0 control (tab and newline included),
// of DEL, of a C1 control (U+0080 to U+009F) and of anything that is not
// well-formed UTF-8 (a stray or missing continuation byte, an overlong
// form, a surrogate, a code past U+10FFFF) becomes \xHH, upper-case hex.
// --json output needs none of this: the JSON writer escapes on its own.
std::string terminal_text(std::string_view text);

// One hexdump row: 16 bytes as "00 11 ... FF  |ascii...........|".
std::string hexdump_row(const std::uint8_t* data);

}  // namespace velkar::cardlib
