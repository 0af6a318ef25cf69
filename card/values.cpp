// Value blocks: a 32-bit value in one block, set up, changed, read back,
// restored and transferred. The card does the arithmetic, not the library.
#include <cstdint>

#include "api/velkar.h"
#include "command/codes.h"
#include "command/command.h"

namespace {

using namespace velkar::cmd;

constexpr Command kInitval{code::kInitval, kFailPause, {In::U8, In::U32}, {}, {}};
constexpr Command kIncrement{code::kIncrement, kFailPause, {In::U8, In::U32}, {}, {}};
constexpr Command kDecrement{code::kDecrement, kFailPause, {In::U8, In::U32}, {}, {}};
constexpr Command kReadval{code::kReadval, kFailPause, {In::U8}, {}, {{Out::U32, kPayload}}};
constexpr Command kRestore{code::kRestore, kFailPause, {In::U8}, {}, {}};
constexpr Command kTransfer{code::kTransfer, kFailPause, {In::U8}, {}, {}};

// Values travel as their two's complement bits.
constexpr std::uint32_t bits(int value) { return static_cast<std::uint32_t>(value); }

}  // namespace

extern "C" {

VELKAR_API int VELKAR_CALL rf_initval(int handle, unsigned char block, int value) {
  return execute(handle, kInitval, {block, bits(value)});
}

VELKAR_API int VELKAR_CALL rf_increment(int handle, unsigned char block, int value) {
  return execute(handle, kIncrement, {block, bits(value)});
}

VELKAR_API int VELKAR_CALL rf_decrement(int handle, unsigned char block, int value) {
  return execute(handle, kDecrement, {block, bits(value)});
}

VELKAR_API int VELKAR_CALL rf_readval(int handle, unsigned char block, int* value) {
  return execute(handle, kReadval, {block, value});
}

VELKAR_API int VELKAR_CALL rf_restore(int handle, unsigned char block) {
  return execute(handle, kRestore, {block});
}

VELKAR_API int VELKAR_CALL rf_transfer(int handle, unsigned char block) {
  return execute(handle, kTransfer, {block});
}

}  // extern "C"
