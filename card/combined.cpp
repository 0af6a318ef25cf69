// Combined one-call operations: each request names the card by its serial
// number and carries one card operation, so authentication, a block read or
// write, or a value change takes a single exchange.
#include <cstdint>

#include "api/velkar.h"
#include "command/codes.h"
#include "command/command.h"

namespace {

using namespace velkar::cmd;

// Arguments start with mode, then block (where there is one) and serial.
constexpr Command kAuthentication{
    code::kHlAuthenticate, kPauseBoth, {In::U8, In::U32, In::U8, In::U8}, {}, {}};
constexpr Command kRead{code::kHlRead,
                        kPauseBoth,
                        {In::U8, In::BlockNo, In::U32},
                        {},
                        {{Out::Block, kPayload + 4}, {Out::U32, kPayload}}};
constexpr Command kReadHex{code::kHlRead,
                           kPauseBoth,
                           {In::U8, In::BlockNo, In::U32},
                           {},
                           {{Out::BlockHex, kPayload + 4}, {Out::U32, kPayload}}};
constexpr Command kWrite{
    code::kHlWrite, kPauseBoth, {In::U8, In::BlockNo, In::U32, In::Block}, {}, {}};
constexpr Command kWriteHex{
    code::kHlWrite, kPauseBoth, {In::U8, In::BlockNo, In::U32, In::BlockHex}, {}, {}};
// The value commands answer straight away, without a pause before sending.
constexpr Command kInitval{
    code::kHlInitval, kFailPause, {In::U8, In::U8, In::U32, In::I32At}, {}, {}};
constexpr Command kIncrement{code::kHlIncrement,
                             kFailPause,
                             {In::U8, In::U8, In::U32, In::U32},
                             {},
                             {{Out::U32, kPayload}, {Out::U32, kPayload + 4}}};
constexpr Command kDecrement{code::kHlDecrement,
                             kFailPause,
                             {In::U8, In::U8, In::U32, In::U32},
                             {},
                             {{Out::U32, kPayload}, {Out::U32, kPayload + 4}}};

constexpr std::uint32_t bits(int value) { return static_cast<std::uint32_t>(value); }

}  // namespace

extern "C" {

VELKAR_API int VELKAR_CALL rf_HL_authentication(int handle, unsigned char mode, unsigned int serial,
                                                unsigned char second_mode, unsigned char sector) {
  return execute(handle, kAuthentication, {mode, serial, second_mode, sector});
}

VELKAR_API int VELKAR_CALL rf_HL_read(int handle, unsigned char mode, unsigned char block,
                                      unsigned int serial, unsigned char* data,
                                      unsigned int* serial_out) {
  return execute(handle, kRead, {mode, block, serial, data, serial_out});
}

VELKAR_API int VELKAR_CALL rf_HL_readhex(int handle, unsigned char mode, unsigned char block,
                                         unsigned int serial, char* text,
                                         unsigned int* serial_out) {
  return execute(handle, kReadHex, {mode, block, serial, text, serial_out});
}

VELKAR_API int VELKAR_CALL rf_HL_write(int handle, unsigned char mode, unsigned char block,
                                       unsigned int serial, const unsigned char* data) {
  return execute(handle, kWrite, {mode, block, serial, data});
}

VELKAR_API int VELKAR_CALL rf_HL_writehex(int handle, unsigned char mode, unsigned char block,
                                          unsigned int serial, const char* text) {
  return execute(handle, kWriteHex, {mode, block, serial, text});
}

VELKAR_API int VELKAR_CALL rf_HL_initval(int handle, unsigned char mode, unsigned char block,
                                         unsigned int serial, const int* value) {
  return execute(handle, kInitval, {mode, block, serial, value});
}

VELKAR_API int VELKAR_CALL rf_HL_increment(int handle, unsigned char mode, unsigned char block,
                                           unsigned int serial, int value, unsigned int* serial_out,
                                           int* value_out) {
  return execute(handle, kIncrement, {mode, block, serial, bits(value), serial_out, value_out});
}

VELKAR_API int VELKAR_CALL rf_HL_decrement(int handle, unsigned char mode, unsigned char block,
                                           unsigned int serial, int value, unsigned int* serial_out,
                                           int* value_out) {
  return execute(handle, kDecrement, {mode, block, serial, bits(value), serial_out, value_out});
}

}  // extern "C"
