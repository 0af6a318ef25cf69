// Commands as data. Each exported command is one `Command` row: its code,
// its transaction options, how its arguments become data bytes, which
// arguments it range-checks, and which body positions go to which output.
// `execute` runs any row; command functions only list their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "api/velkar.h"
#include "frame/frame.h"

namespace velkar::cmd {

// How one argument becomes data bytes, in order. Each field consumes the
// next argument.
enum class In : std::uint8_t {
  None,      // end of the list
  U8,        // low 8 bits of the value
  U16,       // 2 bytes, least significant first
  U32,       // 4 bytes, least significant first
  Zero,      // the argument is not read; one 0x00 byte is sent in its place
  I32At,     // the 32-bit integer at a pointer, 4 bytes, least significant first
  Key,       // 6 bytes from a buffer
  Block,     // 16 bytes from a buffer
  Display,   // 5 bytes from a buffer
  KeyHex,    // 12 hex characters, converted to 6 bytes
  BlockHex,  // 32 hex characters, converted to 16 bytes
  BlockNo,   // as U8: the number of the block that the row's Block or
             // BlockHex field, or its Block or BlockHex copy, holds
};

// What a copy-out writes to an output argument on RF_OK.
enum class Out : std::uint8_t {
  None,      // end of the list
  U8,        // one byte
  U16,       // 16-bit integer from 2 body bytes, least significant first
  U32,       // 32-bit integer from 4 body bytes, least significant first
  Status,    // 14 bytes
  Block,     // 16 bytes
  BlockHex,  // 16 body bytes as 32 upper-case hex characters
};

enum class Test : std::uint8_t {
  None,    // end of the list
  AtMost,  // low 8 bits of the argument <= a
  Equals,  // low 8 bits of the argument == a
  OneOf,   // low 8 bits of the argument == a or == b
};

struct Check {
  std::uint8_t arg;  // which argument, counted from 0 in the function's order
  Test test;
  std::uint8_t a;
  std::uint8_t b;
};

// Where a response's payload starts: body position 0 is the status, 1 a byte
// that is not interpreted.
constexpr std::uint8_t kPayload = 2;

// One output. The outputs are the arguments after those the fields consume,
// in the order of the copies.
struct Copy {
  Out kind;
  std::uint8_t pos;  // first body position copied
};

constexpr std::size_t kMaxFields = 8;
constexpr std::size_t kMaxChecks = 5;
constexpr std::size_t kMaxCopies = 2;

struct Command {
  std::uint8_t code;
  frame::Options options;
  In fields[kMaxFields];
  Check checks[kMaxChecks];
  Copy copies[kMaxCopies];
};

// One argument of a command function: a value, an input buffer or an output.
struct Arg {
  union {
    std::uint32_t value;
    const void* in;
    void* out;
  };
  constexpr Arg(std::uint32_t v) : value(v) {}  // NOLINT: implicit by design
  constexpr Arg(const void* p) : in(p) {}       // NOLINT
  constexpr Arg(void* p) : out(p) {}            // NOLINT
};

// Option sets shared by many rows.
constexpr frame::Options kPauseBoth{10, 1000, RF_FAIL, false, 0};
constexpr frame::Options kFailPause{0, 1000, RF_FAIL, false, 0};
constexpr frame::Options kPauseOnly{10, 0, RF_FAIL, false, 0};

// Runs `command` with `args` in the order its fields, checks and copies
// name them. Allocates nothing. A trace shows the bytes of Key and KeyHex
// fields, and the key A and key B bytes of a sector trailer's block (a
// BlockNo of 3 mod 4: every trailer of either card size), as key bytes.
int execute(int handle, const Command& command, std::initializer_list<Arg> args);

}  // namespace velkar::cmd
