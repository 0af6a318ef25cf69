// The virtual card: a contactless memory card of 1 KiB (16 sectors of 4
// blocks) or 4 KiB (32 sectors of 4 blocks, then 8 sectors of 16 blocks),
// 16 bytes per block. Block 0 holds the serial number; the last block of
// every sector is its trailer (key A, 4 access bytes, key B). The access
// rules decide what each key may do with each block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkar::sim {

using Key = std::array<std::uint8_t, 6>;

enum class KeyType : std::uint8_t { A, B };

// What is done to a data block. Transfer and restore share the decrement
// right, as on the real cards.
enum class Op : std::uint8_t { Read, Write, Increment, Decrement };

// The serial number of a fresh card, as the library returns it (first wire
// byte = bits 0-7): the card's block 0 starts 78 56 34 12.
constexpr std::uint32_t kDefaultSerial = 0x12345678u;

constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kImage1K = 1024;
constexpr std::size_t kImage4K = 4096;

// Access bytes 6 to 8 of a fresh trailer (byte 9 is free for the user):
// data blocks 000, trailer 001.
constexpr std::uint8_t kTransportAccess[4] = {0xFF, 0x07, 0x80, 0x69};

// The access conditions of one block group, as the three bits C1 C2 C3
// read as a number (C1 the high bit): 0 is 000, 1 is 001, ... 7 is 111.
using Condition = int;

// Packs the four group conditions (groups 0-2 are data blocks, 3 the
// trailer) into access bytes 6, 7 and 8, each bit stored with its inverse.
std::array<std::uint8_t, 3> encode_access(const Condition groups[4]);

// Reads the four group conditions from access bytes 6-8. False when a bit
// does not match its inverse: such a sector is locked.
bool decode_access(const std::uint8_t* bytes, Condition groups[4]);

// The rights of a key on a data block with condition `c`.
bool data_allowed(Condition c, Op op, KeyType key);

// The rights of a key on the parts of a trailer with condition `c`. Key A
// is never readable.
struct TrailerRights {
  bool key_a_write;
  bool access_read;
  bool access_write;
  bool key_b_read;
  bool key_b_write;
};
TrailerRights trailer_rights(Condition c, KeyType key);

// Under these trailer conditions key B is readable, and so is data, not a
// key: a sector authenticated with key B grants nothing.
bool key_b_is_data(Condition c);

// The standard value block: value, inverted value, value, then address,
// inverted address, address, inverted address.
void make_value_block(std::int32_t value, std::uint8_t address, std::uint8_t* block);
bool read_value_block(const std::uint8_t* block, std::int32_t& value, std::uint8_t& address);

class Card {
 public:
  explicit Card(bool four_k = false, std::uint32_t serial = kDefaultSerial);

  // Replaces the memory with a 1024- or 4096-byte image (the size decides
  // the card type). False, and nothing changed, for any other size.
  bool load(const std::vector<std::uint8_t>& image);
  const std::vector<std::uint8_t>& memory() const { return memory_; }

  bool four_k() const { return memory_.size() == kImage4K; }
  int blocks() const { return static_cast<int>(memory_.size() / kBlockSize); }
  int sectors() const { return four_k() ? 40 : 16; }

  std::uint32_t serial() const;
  // Writes the serial number and its check byte into block 0.
  void set_serial(std::uint32_t serial);

  // The answer to a request (ATQA) and to a select (SAK) of this card type.
  std::uint16_t answer_word() const { return four_k() ? 0x0002 : 0x0004; }
  std::uint8_t answer_byte() const { return four_k() ? 0x18 : 0x08; }

  static int sector_of(int block);
  static int first_block(int sector);
  static int blocks_in(int sector) { return sector < 32 ? 4 : 16; }
  static int trailer_of(int sector) { return first_block(sector) + blocks_in(sector) - 1; }
  static bool is_trailer(int block) { return trailer_of(sector_of(block)) == block; }
  // Which access group (0-3) of its sector governs the block.
  static int group_of(int block);

  std::uint8_t* block(int b) { return memory_.data() + static_cast<std::size_t>(b) * kBlockSize; }
  const std::uint8_t* block(int b) const {
    return memory_.data() + static_cast<std::size_t>(b) * kBlockSize;
  }

  // The condition of a block, or -1 when its sector's access bits are
  // malformed.
  Condition condition_of(int block) const;

 private:
  std::vector<std::uint8_t> memory_;
};

}  // namespace velkar::sim
