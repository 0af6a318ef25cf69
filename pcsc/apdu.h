// The storage-card commands that PC/SC applications send to a contactless
// reader (class FF), decoded into what the reader has to do. Decoding is
// pure: it looks at the command bytes and the card's size and nothing
// else, so a malformed command is refused before a byte goes to the
// reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkar::pcsc {

using Bytes = std::vector<std::uint8_t>;

// Status words the driver answers with.
enum StatusWord : std::uint16_t {
  kSwOk = 0x9000,
  kSwFailed = 0x6300,         // the reader or the card refused
  kSwMemoryFailure = 0x6581,  // a write that did not read back as written
  kSwWrongLength = 0x6700,
  kSwNotAuthenticated = 0x6982,  // the block's sector is not authenticated
  kSwNotAllowed = 0x6986,        // no key in the slot; a block that cannot take it
  kSwNotSupported = 0x6A81,
  kSwBlockOutOfRange = 0x6A82,
  kSwWrongP1P2 = 0x6B00,
  kSwInsNotSupported = 0x6D00,
  kSwClaNotSupported = 0x6E00,
};

// Volatile key slots of LOAD KEYS and GENERAL AUTHENTICATE.
constexpr std::size_t kKeySlots = 4;

// Key types of GENERAL AUTHENTICATE.
constexpr std::uint8_t kKeyTypeA = 0x60;
constexpr std::uint8_t kKeyTypeB = 0x61;

// Operations of the value-block command (FF D7).
enum ValueOp : std::uint8_t {
  kValueStore = 0x00,
  kValueIncrement = 0x01,
  kValueDecrement = 0x02,
  kValueRestore = 0x03,
};

// The layout of the card in the field: 1 KiB cards have 16 sectors of 4
// blocks; 4 KiB cards 32 sectors of 4 blocks, then 8 sectors of 16.
struct Geometry {
  bool four_k = false;
  std::uint8_t last_block() const { return four_k ? 255 : 63; }
  std::uint8_t sector_of(std::uint8_t block) const {
    return block < 128 ? static_cast<std::uint8_t>(block / 4)
                       : static_cast<std::uint8_t>(32 + (block - 128) / 16);
  }
  bool is_trailer(std::uint8_t block) const {
    return block < 128 ? block % 4 == 3 : (block - 128) % 16 == 15;
  }
};

enum class Op {
  GetSerial,
  LoadKey,
  Authenticate,
  ReadBinary,
  UpdateBinary,
  ReadValue,
  Value,  // store, increment, decrement, restore (value_op)
};

struct Command {
  Op op = Op::GetSerial;
  std::uint8_t block = 0;     // the block addressed
  std::uint8_t target = 0;    // where a restored value goes
  std::uint8_t key_slot = 0;  // LOAD KEYS, GENERAL AUTHENTICATE
  std::uint8_t key_type = 0;  // kKeyTypeA or kKeyTypeB
  std::array<std::uint8_t, 6> key{};
  std::array<std::uint8_t, 16> data{};
  ValueOp value_op = kValueStore;
  std::int32_t value = 0;  // store, increment, decrement
};

// A command to carry out, or the status word that refuses it.
struct Decoded {
  bool ok = false;
  std::uint16_t sw = kSwOk;  // when !ok
  Command command;
};

Decoded decode(const std::uint8_t* apdu, std::size_t length, const Geometry& geometry);

// The answer to reset that PC/SC gives contactless storage cards: the
// initial header, the registered application identifier, the standard
// (ISO 14443 A part 3) and the card name from the card's select answer.
Bytes storage_card_atr(std::uint8_t select_answer);

// A response: data, then the status word.
Bytes with_status(Bytes data, std::uint16_t sw);

}  // namespace velkar::pcsc
