// 16-bit value commands and the key change that names the card by its
// serial number. None of them sends a block number.
#include "api/velkar.h"
#include "command/codes.h"
#include "command/command.h"

namespace {

using namespace velkar::cmd;

constexpr Command kInitvalMl{code::kInitvalMl, kFailPause, {In::U16}, {}, {}};
// Shares its code with rf_beep1; the reader tells the two apart by length.
constexpr Command kReadvalMl{code::kReadvalMl, kFailPause, {}, {}, {{Out::U16, kPayload}}};
// The block argument is not sent: a zero byte stands in its place.
constexpr Command kDecrementTransfer{
    code::kDecrementTransfer, kFailPause, {In::Zero, In::U16}, {}, {}};
// Arguments: mode, serial, first key text, two bytes, second key text.
constexpr Command kChangeMl{code::kChangeMl,
                            kPauseBoth,
                            {In::U8, In::U32, In::KeyHex, In::U8, In::U8, In::KeyHex},
                            {},
                            {{Out::U32, kPayload}}};

}  // namespace

extern "C" {

VELKAR_API int VELKAR_CALL rf_initval_ml(int handle, unsigned short value) {
  return execute(handle, kInitvalMl, {value});
}

VELKAR_API int VELKAR_CALL rf_readval_ml(int handle, unsigned short* value) {
  return execute(handle, kReadvalMl, {value});
}

VELKAR_API int VELKAR_CALL rf_decrement_transfer(int handle, unsigned char block,
                                                 unsigned short value) {
  return execute(handle, kDecrementTransfer, {block, value});
}

VELKAR_API int VELKAR_CALL rf_change_ml(int handle, unsigned char mode, unsigned int serial,
                                        const char* first_key_text, unsigned char first_byte,
                                        unsigned char second_byte, const char* second_key_text,
                                        unsigned int* serial_out) {
  return execute(
      handle, kChangeMl,
      {mode, serial, first_key_text, first_byte, second_byte, second_key_text, serial_out});
}

}  // extern "C"
