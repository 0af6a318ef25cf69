// The tool's escaping of outside text for a terminal: a table of what each
// kind of byte becomes.
#include <gtest/gtest.h>

#include <string>

#include "cli/text.h"

namespace {

using velkar::cli::terminal_text;

struct Case {
  const char* name;
  std::string in, out;
};

TEST(TerminalText, EscapesControlsAndBadUtf8AndKeepsPrintableText) {
  const Case cases[] = {
      {"plain ASCII", "FT232R USB UART", "FT232R USB UART"},
      {"empty", "", ""},
      {"title escape", "\x1B]0;owned\x07", "\\x1B]0;owned\\x07"},
      {"clear screen", "\x1B[2J", "\\x1B[2J"},
      {"NUL inside", std::string("a\0b", 3), "a\\x00b"},
      {"tab, newline, return", "a\tb\nc\rd", "a\\x09b\\x0Ac\\x0Dd"},
      {"unit separator", "\x1F", "\\x1F"},
      {"DEL", "\x7F", "\\x7F"},
      {"space and tilde stay", " ~", " ~"},
      {"a backslash stays", "\\\\.\\COM10", "\\\\.\\COM10"},
      {"two-byte letter", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"three-byte sign", "\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},
      {"four-byte sign", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"C1 CSI as UTF-8",
       "\xC2\x9B"
       "2J",
       "\\xC2\\x9B2J"},
      {"first C1", "\xC2\x80", "\\xC2\\x80"},
      {"last C1", "\xC2\x9F", "\\xC2\\x9F"},
      {"first after C1 stays", "\xC2\xA0", "\xC2\xA0"},
      {"C1 CSI as a lone byte",
       "\x9B"
       "2J",
       "\\x9B2J"},
      {"lone continuation", "\x80", "\\x80"},
      {"lead byte at the end", "ab\xC3", "ab\\xC3"},
      {"lead byte before ASCII",
       "\xC3"
       "A",
       "\\xC3A"},
      {"cut three-byte form", "\xE2\x82", "\\xE2\\x82"},
      {"overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
      {"overlong three-byte", "\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
      {"overlong four-byte", "\xF0\x80\x80\xAF", "\\xF0\\x80\\x80\\xAF"},
      {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"U+10FFFF stays", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"F5 and FF never lead", "\xF5\xFF", "\\xF5\\xFF"},
      {"good form after a bad byte", "\xFF\xC3\xA9", "\\xFF\xC3\xA9"},
      {"control after a cut form", "\xE2\x1B", "\\xE2\\x1B"},
  };
  for (const Case& c : cases) EXPECT_EQ(terminal_text(c.in), c.out) << c.name;
}

TEST(TerminalText, WhatItGivesHasNothingLeftToEscape) {
  // Every byte value, alone and after each lead byte: the result is
  // printable UTF-8 only, so escaping it again changes nothing.
  for (int lead = 0; lead < 256; ++lead) {
    for (int next = 0; next < 256; ++next) {
      const std::string in{static_cast<char>(lead), static_cast<char>(next)};
      const std::string once = terminal_text(in);
      ASSERT_EQ(terminal_text(once), once) << lead << " " << next;
    }
  }
}

}  // namespace
