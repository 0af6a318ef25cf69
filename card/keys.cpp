// Keys and authentication: loading keys into the reader, authenticating a
// sector, rewriting a sector trailer, and the host-side key derivation.
#include <cstdint>

#include "api/velkar.h"
#include "command/codes.h"
#include "command/command.h"

namespace {

using namespace velkar::cmd;

constexpr std::uint8_t kHighestSector = 39;
constexpr std::uint8_t kHighestHexSector = 15;
constexpr std::uint8_t kHighestAccess = 7;

constexpr Command kLoadKey{code::kLoadKey,
                           kPauseBoth,
                           {In::U8, In::U8, In::Key},
                           {{1, Test::AtMost, kHighestSector, 0}},
                           {}};
constexpr Command kLoadKeyHex{code::kLoadKey,
                              kPauseBoth,
                              {In::U8, In::U8, In::KeyHex},
                              {{1, Test::AtMost, kHighestHexSector, 0}},
                              {}};
constexpr Command kAuthentication{code::kAuthenticate, kPauseBoth, {In::U8, In::U8}, {}, {}};
constexpr Command kAuthentication2{
    code::kAuthenticate2, kPauseBoth, {In::U8, In::U8, In::U8}, {}, {}};
// Arguments: sector, first key, access 0 to 3, reserved, second key.
constexpr Command kChangeB3{code::kChangeB3,
                            kPauseBoth,
                            {In::U8, In::Key, In::U8, In::U8, In::U8, In::U8, In::U8, In::Key},
                            {{2, Test::AtMost, kHighestAccess, 0},
                             {3, Test::AtMost, kHighestAccess, 0},
                             {4, Test::AtMost, kHighestAccess, 0},
                             {5, Test::AtMost, kHighestAccess, 0},
                             {6, Test::Equals, 0, 0}},
                            {}};

std::uint8_t add(std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>(a + b); }
std::uint8_t xor8(std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>(a ^ b); }

}  // namespace

extern "C" {

VELKAR_API int VELKAR_CALL rf_load_key(int handle, unsigned char mode, unsigned char sector,
                                       const unsigned char* key) {
  return execute(handle, kLoadKey, {mode, sector, key});
}

VELKAR_API int VELKAR_CALL rf_load_key_hex(int handle, unsigned char mode, unsigned char sector,
                                           const char* key_text) {
  return execute(handle, kLoadKeyHex, {mode, sector, key_text});
}

VELKAR_API int VELKAR_CALL rf_authentication(int handle, unsigned char mode, unsigned char sector) {
  return execute(handle, kAuthentication, {mode, sector});
}

VELKAR_API int VELKAR_CALL rf_authentication_2(int handle, unsigned char first_byte,
                                               unsigned char second_byte,
                                               unsigned char third_byte) {
  return execute(handle, kAuthentication2, {first_byte, second_byte, third_byte});
}

VELKAR_API int VELKAR_CALL rf_changeb3(int handle, unsigned char sector,
                                       const unsigned char* first_key, unsigned char access_0,
                                       unsigned char access_1, unsigned char access_2,
                                       unsigned char access_3, unsigned char reserved,
                                       const unsigned char* second_key) {
  return execute(handle, kChangeB3,
                 {sector, first_key, access_0, access_1, access_2, access_3, reserved, second_key});
}

// The derivation is shared with every other system that computes keys for
// the same cards, so it must never change.
VELKAR_API void VELKAR_CALL rf_CalPWD(int number, unsigned char* key) {
  const auto n = static_cast<std::uint32_t>(number);
  const auto b0 = static_cast<std::uint8_t>(n);
  const auto b1 = static_cast<std::uint8_t>(n >> 8);
  const auto b2 = static_cast<std::uint8_t>(n >> 16);
  const auto b3 = static_cast<std::uint8_t>(n >> 24);
  key[0] = xor8(add(b0, b1), add(b2, b3));
  key[1] = add(xor8(b0, b1), xor8(b2, b3));
  key[2] = xor8(add(b0, b2), add(b1, b3));
  key[3] = add(xor8(b0, b2), xor8(b1, b3));
  key[4] = xor8(add(b0, b3), add(b1, b2));
  key[5] = add(xor8(b0, b3), xor8(b1, b2));
}

}  // extern "C"
