/*
 * Keeps a simulated card's memory as one flat byte array and answers which key may do what to each
 * block. A block number leads to its sector, the access bytes in that sector's trailer decode into
 * four conditions, and the block's group picks one of them. That condition is a row in the rights
 * tables behind data_allowed and trailer_rights. The functions here that change memory or value
 * blocks do not consult those rights, so the caller has to ask first.
 */
#include "sim/card.h"

#include <cstring>

namespace velkar::sim {

namespace {

// Who holds a right: nobody, key A, key B or both.
constexpr std::uint8_t N = 0, A = 1, B = 2, AB = 3;

// Data blocks, by condition: read, write, increment, decrement/transfer/restore.
constexpr std::uint8_t kData[8][4] = {
    {AB, AB, AB, AB},  // 000 transport configuration
    {AB, N, N, AB},    // 001 value block, decrement only
    {AB, N, N, N},     // 010 read only
    {B, B, N, N},      // 011
    {AB, B, N, N},     // 100
    {B, N, N, N},      // 101
    {AB, B, B, AB},    // 110 value block
    {N, N, N, N},      // 111 locked
};

// Trailers, by condition: key A write, access read, access write, key B
// read, key B write.
constexpr std::uint8_t kTrailer[8][5] = {
    {A, A, N, A, A},   // 000
    {A, A, A, A, A},   // 001 transport configuration
    {N, A, N, A, N},   // 010
    {B, AB, B, N, B},  // 011
    {B, AB, N, N, B},  // 100
    {N, AB, B, N, N},  // 101
    {N, AB, N, N, N},  // 110
    {N, AB, N, N, N},  // 111
};

bool holds(std::uint8_t who, KeyType key) { return (who & (key == KeyType::A ? A : B)) != 0; }

int bit(int v, int n) { return (v >> n) & 1; }

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Each byte is widened before its shift, since a plain byte would become a signed int and a top
// byte of 0x80 or more would reach the sign bit.
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// Each condition's three bits are spread over c1, c2 and c3, one bit per group, and each nibble is
// stored both plain and inverted. Conditions 0, 0, 0, 1 give c1 = 0, c2 = 0, c3 = 8, hence the
// bytes FF 07 80.
std::array<std::uint8_t, 3> encode_access(const Condition groups[4]) {
  int c1 = 0, c2 = 0, c3 = 0;
  for (int g = 0; g < 4; ++g) {
    c1 |= bit(groups[g], 2) << g;
    c2 |= bit(groups[g], 1) << g;
    c3 |= bit(groups[g], 0) << g;
  }
  return {static_cast<std::uint8_t>((~c2 & 0xF) << 4 | (~c1 & 0xF)),
          static_cast<std::uint8_t>(c1 << 4 | (~c3 & 0xF)),
          static_cast<std::uint8_t>(c3 << 4 | c2)};
}

// A plain nibble XORed with its inverted copy must give 0xF; on any mismatch `groups` is left
// untouched.
bool decode_access(const std::uint8_t* bytes, Condition groups[4]) {
  const int c1 = bytes[1] >> 4, n1 = bytes[0] & 0xF;
  const int c2 = bytes[2] & 0xF, n2 = bytes[0] >> 4;
  const int c3 = bytes[2] >> 4, n3 = bytes[1] & 0xF;
  if ((c1 ^ n1) != 0xF || (c2 ^ n2) != 0xF || (c3 ^ n3) != 0xF) return false;
  for (int g = 0; g < 4; ++g) groups[g] = bit(c1, g) << 2 | bit(c2, g) << 1 | bit(c3, g);
  return true;
}

// The range test also turns condition_of's -1 into a refusal. Op's values index the columns of
// kData, so the two orders must stay in step.
bool data_allowed(Condition c, Op op, KeyType key) {
  if (c < 0 || c > 7) return false;
  return holds(kData[c][static_cast<int>(op)], key);
}

TrailerRights trailer_rights(Condition c, KeyType key) {
  if (c < 0 || c > 7) return {};
  const std::uint8_t* t = kTrailer[c];
  return {holds(t[0], key), holds(t[1], key), holds(t[2], key), holds(t[3], key), holds(t[4], key)};
}

// These are the conditions whose kTrailer row lets key A read key B.
bool key_b_is_data(Condition c) { return c == 0 || c == 1 || c == 2; }

void make_value_block(std::int32_t value, std::uint8_t address, std::uint8_t* block) {
  const auto v = static_cast<std::uint32_t>(value);
  put32(block, v);
  put32(block + 4, ~v);
  put32(block + 8, v);
  block[12] = address;
  block[13] = static_cast<std::uint8_t>(~address);
  block[14] = address;
  block[15] = static_cast<std::uint8_t>(~address);
}

// The outputs are written only once every copy agrees. The casts matter: ~a is a negative int and
// would never equal a stored byte.
bool read_value_block(const std::uint8_t* block, std::int32_t& value, std::uint8_t& address) {
  const std::uint32_t v = get32(block);
  if (get32(block + 4) != ~v || get32(block + 8) != v) return false;
  const std::uint8_t a = block[12];
  if (block[13] != static_cast<std::uint8_t>(~a) || block[14] != a ||
      block[15] != static_cast<std::uint8_t>(~a)) {
    return false;
  }
  value = static_cast<std::int32_t>(v);
  address = a;
  return true;
}

Card::Card(bool four_k, std::uint32_t serial) : memory_(four_k ? kImage4K : kImage1K, 0) {
  for (int s = 0; s < sectors(); ++s) {
    std::uint8_t* t = block(trailer_of(s));
    std::memset(t, 0xFF, 6);
    std::memcpy(t + 6, kTransportAccess, 4);
    std::memset(t + 10, 0xFF, 6);
  }
  std::uint8_t* b0 = block(0);
  b0[5] = answer_byte();
  b0[6] = static_cast<std::uint8_t>(answer_word());
  b0[7] = static_cast<std::uint8_t>(answer_word() >> 8);
  std::memcpy(b0 + 8, "VELKAR-S", 8);
  set_serial(serial);
}

// Only the size is checked, and a refused image leaves the memory as it was. Damaged access bytes
// surface later, in condition_of.
bool Card::load(const std::vector<std::uint8_t>& image) {
  if (image.size() != kImage1K && image.size() != kImage4K) return false;
  memory_ = image;
  return true;
}

std::uint32_t Card::serial() const { return get32(block(0)); }

void Card::set_serial(std::uint32_t serial) {
  std::uint8_t* b0 = block(0);
  put32(b0, serial);
  // The check byte is the XOR of the four serial bytes: 01 02 03 04 gives 04.
  b0[4] = static_cast<std::uint8_t>(b0[0] ^ b0[1] ^ b0[2] ^ b0[3]);
}

// The first 32 sectors have 4 blocks, later ones 16: block 150 is in sector 33, which starts at
// block 144.
int Card::sector_of(int block) { return block < 128 ? block / 4 : 32 + (block - 128) / 16; }

int Card::first_block(int sector) { return sector < 32 ? sector * 4 : 128 + (sector - 32) * 16; }

int Card::group_of(int block) {
  const int sector = sector_of(block);
  const int index = block - first_block(sector);
  if (blocks_in(sector) == 4) return index;
  // Five data blocks share a group, so index 6 is in group 1; the trailer, index 15, has group 3.
  return index == 15 ? 3 : index / 5;
}

Condition Card::condition_of(int b) const {
  Condition groups[4];
  if (!decode_access(block(trailer_of(sector_of(b))) + 6, groups)) return -1;
  return groups[group_of(b)];
}

}  // namespace velkar::sim
