/*
 * Turns typed text into bytes and numbers, and bytes back into text fit to print. The two parsers
 * are strict: a bad character, length or range throws UsageError with the caller's `what` in
 * front, and no partial result comes back. hex_value decides what counts as a hex digit, and
 * parse_hex uses it first to check a character and later to convert it. to_hex supplies the digits
 * for the escapes of terminal_text and for hexdump_row.
 */
#include "cardlib/text.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "cardlib/errors.h"

namespace velkar::cardlib {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Bytes parse_hex(const std::string& text, std::size_t size, const std::string& what) {
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == ':') continue;
    if (hex_value(c) < 0) {
      // The text may come from a file: the character is shown escaped.
      throw UsageError(what + ": '" + terminal_text(std::string(1, c)) + "' at position " +
                       std::to_string(i + 1) + " is not a hex digit");
    }
    digits.push_back(c);
  }
  // Counted without separators: "04:A2" has 4 digits and fits size 2, while "4:A2" has 3 and is
  // refused rather than padded.
  if (digits.size() != 2 * size) {
    throw UsageError(what + ": expected " + std::to_string(2 * size) + " hex digits (" +
                     std::to_string(size) + " bytes), got " + std::to_string(digits.size()));
  }
  // hex_value cannot give -1 here, since the loop above let only hex digits through. '4' and '1'
  // become 4 << 4 | 1, that is 0x41.
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] =
        static_cast<std::uint8_t>(hex_value(digits[2 * i]) << 4 | hex_value(digits[2 * i + 1]));
  }
  return out;
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

long long parse_integer(const std::string& text, long long lo, long long hi,
                        const std::string& what) {
  const std::string range = " (" + std::to_string(lo) + " to " + std::to_string(hi) + ")";
  // strtoll skips leading white space by itself, so " 5" has to be refused before the call.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) {
    throw UsageError(what + ": '" + text + "' is not a number" + range);
  }
  // strtoll sets errno on overflow but never clears it, so an old value would look like an error.
  errno = 0;
  char* end = nullptr;
  // Base 0 is not used, as it would read "010" as octal 8; here it is 10. A bare "0x" counts as
  // decimal, stops at the x and is refused.
  const bool is_hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const long long value = std::strtoll(text.c_str(), &end, is_hex ? 16 : 10);
  if (errno != 0 || end == text.c_str() || *end != '\0') {
    throw UsageError(what + ": '" + text + "' is not a number" + range);
  }
  if (value < lo || value > hi) throw UsageError(what + ": " + text + " is out of range" + range);
  return value;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_length(std::string_view s) {
  // Needs at least one byte in `s`, as the lead byte is read unchecked; terminal_text calls it
  // only while text remains.
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = at(0);
  std::size_t n = 0;
  // The range the second byte may take: it rules out overlong forms,
  // surrogates and codes past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The size test comes first so that at(1) and the loop stay inside the text: a lone E2 gives 0,
  // E2 82 AC gives 3.
  if (s.size() < n || at(1) < lo || at(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  return n;
}

}  // namespace

std::string terminal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t n = utf8_length(text);
    const auto lead = static_cast<unsigned char>(text[0]);
    // U+0080 to U+009F are C2 80 to C2 9F.
    const bool c1 = n == 2 && lead == 0xC2 && static_cast<unsigned char>(text[1]) <= 0x9F;
    if (n == 0 || c1 || lead < 0x20 || lead == 0x7F) {
      // A sequence that is not UTF-8 is escaped a byte at a time, and the
      // next byte is looked at afresh: it may begin a good one.
      const std::size_t bytes = c1 ? 2 : 1;
      for (std::size_t i = 0; i < bytes; ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        out += "\\x" + to_hex(&c, 1);
      }
      text.remove_prefix(bytes);
      continue;
    }
    out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

std::string hexdump_row(const std::uint8_t* data) {
  std::string hex;
  std::string ascii;
  for (int i = 0; i < 16; ++i) {
    if (i) hex.push_back(' ');
    hex += to_hex(data + i, 1);
    ascii.push_back(data[i] >= 0x20 && data[i] < 0x7F ? static_cast<char>(data[i]) : '.');
  }
  return hex + "  |" + ascii + "|";
}

}  // namespace velkar::cardlib
