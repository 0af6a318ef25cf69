// Value blocks: a 32-bit value in one block, set up, changed, read back,
// restored and transferred. The card does the arithmetic, not the library.
#include <cstdint>

#include "command.h"
#include "velkar.h"

namespace {

using namespace velkar::cmd;

constexpr Command kInitval{0x16, kFailPause, {In::U8, In::U32}, {}, {}};
constexpr Command kIncrement{0x17, kFailPause, {In::U8, In::U32}, {}, {}};
constexpr Command kDecrement{0x18, kFailPause, {In::U8, In::U32}, {}, {}};
constexpr Command kReadval{0x19, kFailPause, {In::U8}, {}, {{1, Out::U32, 2}}};
constexpr Command kRestore{0x1A, kFailPause, {In::U8}, {}, {}};
constexpr Command kTransfer{0x1B, kFailPause, {In::U8}, {}, {}};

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
