// Block read and write: one 16-byte block between the caller and the card,
// as bytes or as hex text.
#include <cstdint>

#include "api/velkar.h"
#include "command/codes.h"
#include "command/command.h"

namespace {

using namespace velkar::cmd;

// The readers report a rejected answer with a code of their own.
constexpr velkar::frame::Options kReadOptions{10, 1000, RF_READ_ERROR, false, 0};
// The hex reader only addresses the blocks of a 1K card.
constexpr std::uint8_t kHighestHexBlock = 63;

constexpr Command kRead{code::kRead, kReadOptions, {In::BlockNo}, {}, {{Out::Block, kPayload}}};
constexpr Command kReadHex{code::kRead,
                           kReadOptions,
                           {In::BlockNo},
                           {{0, Test::AtMost, kHighestHexBlock, 0}},
                           {{Out::BlockHex, kPayload}}};
constexpr Command kWrite{code::kWrite, kPauseBoth, {In::BlockNo, In::Block}, {}, {}};
constexpr Command kWriteHex{code::kWrite, kPauseBoth, {In::BlockNo, In::BlockHex}, {}, {}};
constexpr Command kCheckWrite{
    code::kCheckWrite, kPauseBoth, {In::U32, In::U8, In::BlockNo, In::Block}, {}, {}};
constexpr Command kCheckWriteHex{
    code::kCheckWrite, kPauseBoth, {In::U32, In::U8, In::BlockNo, In::BlockHex}, {}, {}};

}  // namespace

extern "C" {

VELKAR_API int VELKAR_CALL rf_read(int handle, unsigned char block, unsigned char* data) {
  return execute(handle, kRead, {block, data});
}

VELKAR_API int VELKAR_CALL rf_read_hex(int handle, unsigned char block, char* text) {
  return execute(handle, kReadHex, {block, text});
}

VELKAR_API int VELKAR_CALL rf_write(int handle, unsigned char block, const unsigned char* data) {
  return execute(handle, kWrite, {block, data});
}

VELKAR_API int VELKAR_CALL rf_write_hex(int handle, unsigned char block, const char* text) {
  return execute(handle, kWriteHex, {block, text});
}

VELKAR_API int VELKAR_CALL rf_check_write(int handle, unsigned int serial, unsigned char mode,
                                          unsigned char block, const unsigned char* data) {
  return execute(handle, kCheckWrite, {serial, mode, block, data});
}

VELKAR_API int VELKAR_CALL rf_check_writehex(int handle, unsigned int serial, unsigned char mode,
                                             unsigned char block, const char* text) {
  return execute(handle, kCheckWriteHex, {serial, mode, block, text});
}

}  // extern "C"
