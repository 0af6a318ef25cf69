// Reading and writing 16-byte blocks, alone or in one call with taking up
// the card and authenticating.
#include <cstring>

#include "sim/reader.h"

namespace velkar::sim {

std::uint8_t Reader::read_block(int block, std::uint8_t* out) const {
  const std::uint8_t st = allowed(block, Op::Read);
  if (st != kOk) return st;
  std::memcpy(out, card_.block(block), kBlockSize);
  if (Card::is_trailer(block)) {
    const TrailerRights r = trailer_rights(card_.condition_of(block), auth_.key);
    std::memset(out, 0, 6);  // key A never reads back
    if (!r.access_read) std::memset(out + 6, 0, 4);
    if (!r.key_b_read) std::memset(out + 10, 0, 6);
  }
  return kOk;
}

std::uint8_t Reader::write_block(int block, const std::uint8_t* data) {
  const std::uint8_t st = allowed(block, Op::Write);
  if (st != kOk) return st;
  std::uint8_t* b = card_.block(block);
  if (!Card::is_trailer(block)) {
    std::memcpy(b, data, kBlockSize);
    return kOk;
  }
  // A trailer takes each part that the key may write and keeps the others.
  const TrailerRights r = trailer_rights(card_.condition_of(block), auth_.key);
  if (!r.key_a_write && !r.access_write && !r.key_b_write) return kAccessDenied;
  Condition groups[4];
  // A real card would take malformed access bits and lock the sector for
  // good; the reader refuses them so a test card is not lost by mistake.
  if (r.access_write && !decode_access(data + 6, groups)) return kBadAccessBits;
  if (r.key_a_write) std::memcpy(b, data, 6);
  if (r.access_write) std::memcpy(b + 6, data + 6, 4);
  if (r.key_b_write) std::memcpy(b + 10, data + 10, 6);
  return kOk;
}

// Block d0.
Bytes Reader::cmd_read(const std::uint8_t* d) {
  Bytes out(kBlockSize);
  return answer(read_block(d[0], out.data()), out);
}

// d1-d16 into block d0.
Bytes Reader::cmd_write(const std::uint8_t* d) { return answer(write_block(d[0], d + 1)); }

// Card d0-d3 (card mode d4), block d5, data d6-d21, compared once written.
Bytes Reader::cmd_check_write(const std::uint8_t* d) {
  return on_card_block(d[4], d[5], le32_at(d), [&](int block) {
    std::uint8_t st = write_block(block, d + 6);
    if (st == kOk && std::memcmp(card_.block(block), d + 6, kBlockSize) != 0) st = kVerifyFailed;
    return answer(st);
  });
}

// Card mode d0, block d1, card d2-d5; answers the serial and the block.
Bytes Reader::cmd_hl_read(const std::uint8_t* d) {
  return on_card_block(d[0], d[1], le32_at(d + 2), [&](int block) {
    Bytes out;
    append_le32(out, card_.serial());
    out.resize(out.size() + kBlockSize);
    const std::uint8_t st = read_block(block, out.data() + 4);
    return answer(st, out);
  });
}

// Card mode d0, block d1, card d2-d5, data d6-d21.
Bytes Reader::cmd_hl_write(const std::uint8_t* d) {
  return on_card_block(d[0], d[1], le32_at(d + 2),
                       [&](int block) { return answer(write_block(block, d + 6)); });
}

}  // namespace velkar::sim
