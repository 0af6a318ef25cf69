// The hex text codec on arbitrary text: conversion is total, reads exactly
// two characters per byte and writes exactly n bytes; bytes to text and back
// is the identity, and a pair of hex digits survives the round trip in upper
// case.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "command/hex.h"

#define REQUIRE(c)          \
  do {                      \
    if (!(c)) std::abort(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t n = size / 2;
  // Exactly sized heap copies, so any read or write beyond them is caught.
  std::unique_ptr<char[]> text(new char[2 * n + 1]);
  std::memcpy(text.get(), data, 2 * n);
  std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[n + 1]);
  out[n] = 0xEE;
  velkar::hex::hex_to_bytes(text.get(), n, out.get());
  REQUIRE(out[n] == 0xEE);

  for (std::size_t i = 0; i < n; ++i) {
    const int hi = velkar::hex::hex_digit_value(text[2 * i]);
    const int lo = velkar::hex::hex_digit_value(text[2 * i + 1]);
    REQUIRE(hi >= -1 && hi <= 15 && lo >= -1 && lo <= 15);
    REQUIRE(out[i] == static_cast<std::uint8_t>(16 * hi + lo));
  }

  std::unique_ptr<char[]> back(new char[2 * n + 1]);
  back[2 * n] = '#';
  velkar::hex::bytes_to_hex(out.get(), n, back.get());
  REQUIRE(back[2 * n] == '#');
  for (std::size_t i = 0; i < 2 * n; ++i) {
    const char c = back[i];
    REQUIRE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    // A pair of hex digits comes back as itself in upper case; a non-digit
    // also changes its partner (it enters as 0xFF).
    const std::size_t pair = i & ~static_cast<std::size_t>(1);
    const bool digits = std::isxdigit(static_cast<unsigned char>(text[pair])) &&
                        std::isxdigit(static_cast<unsigned char>(text[pair + 1]));
    if (digits) REQUIRE(c == std::toupper(static_cast<unsigned char>(text[i])));
  }
  std::unique_ptr<std::uint8_t[]> again(new std::uint8_t[n + 1]);
  velkar::hex::hex_to_bytes(back.get(), n, again.get());
  REQUIRE(n == 0 || std::memcmp(again.get(), out.get(), n) == 0);
  return 0;
}
