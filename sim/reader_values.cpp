// Value blocks, the transfer buffer and the 16-bit purse.
#include <limits>

#include "sim/reader.h"

namespace velkar::sim {

namespace {

// The block that the 16-bit value commands keep their purse in.
constexpr int kPurseBlock = 1;

std::int32_t value_at(const std::uint8_t* p) { return static_cast<std::int32_t>(le32_at(p)); }

}  // namespace

std::uint8_t Reader::init_value(int block, std::int32_t value) {
  std::uint8_t st = allowed(block, Op::Write);
  if (st == kOk && Card::is_trailer(block)) st = kAccessDenied;
  if (st == kOk) make_value_block(value, static_cast<std::uint8_t>(block), card_.block(block));
  return st;
}

std::uint8_t Reader::read_value(int block, Op op, std::int32_t& value,
                                std::uint8_t& address) const {
  const std::uint8_t st = allowed(block, op);
  if (st != kOk) return st;
  if (Card::is_trailer(block)) return kAccessDenied;
  return read_value_block(card_.block(block), value, address) ? kOk : kNotValueBlock;
}

std::uint8_t Reader::change_value(int block, Op op, std::int32_t amount) {
  std::int32_t value = 0;
  std::uint8_t address = 0;
  const std::uint8_t st = read_value(block, op, value, address);
  if (st != kOk) return st;
  const std::int64_t delta = op == Op::Increment ? amount : -static_cast<std::int64_t>(amount);
  const std::int64_t result = static_cast<std::int64_t>(value) + delta;
  if (result > std::numeric_limits<std::int32_t>::max() ||
      result < std::numeric_limits<std::int32_t>::min()) {
    return kValueOverflow;
  }
  transfer_ = {true, static_cast<std::int32_t>(result), address};
  return kOk;
}

std::uint8_t Reader::restore(int block) {
  std::int32_t value = 0;
  std::uint8_t address = 0;
  const std::uint8_t st = read_value(block, Op::Decrement, value, address);
  if (st != kOk) return st;
  transfer_ = {true, value, address};
  return kOk;
}

std::uint8_t Reader::transfer(int block) {
  const std::uint8_t st = allowed(block, Op::Decrement);
  if (st != kOk) return st;
  if (Card::is_trailer(block)) return kAccessDenied;
  if (!transfer_.valid) return kNoTransfer;
  // The value keeps the address bytes of the block it came from.
  make_value_block(transfer_.value, transfer_.address, card_.block(block));
  transfer_.valid = false;
  return kOk;
}

// Card mode d0, block d1, card d2-d5, amount d6-d9: the block changed by the
// amount and transferred back at once; answers the serial and the value.
Bytes Reader::change_and_transfer(const std::uint8_t* d, Op op) {
  return on_card_block(d[0], d[1], le32_at(d + 2), [&](int block) {
    std::uint8_t st = change_value(block, op, value_at(d + 6));
    const std::int32_t result = transfer_.value;
    if (st == kOk) st = transfer(block);
    Bytes out;
    append_le32(out, card_.serial());
    append_le32(out, static_cast<std::uint32_t>(result));
    return answer(st, out);
  });
}

// Block d0 becomes a value block of d1-d4 with address d0.
Bytes Reader::cmd_init_val(const std::uint8_t* d) {
  return answer(init_value(d[0], value_at(d + 1)));
}

// Block d0 plus d1-d4, into the transfer buffer.
Bytes Reader::cmd_increment(const std::uint8_t* d) {
  return answer(change_value(d[0], Op::Increment, value_at(d + 1)));
}

// Block d0 minus d1-d4, into the transfer buffer.
Bytes Reader::cmd_decrement(const std::uint8_t* d) {
  return answer(change_value(d[0], Op::Decrement, value_at(d + 1)));
}

Bytes Reader::cmd_read_val(const std::uint8_t* d) {
  std::int32_t value = 0;
  std::uint8_t address = 0;
  const std::uint8_t st = read_value(d[0], Op::Read, value, address);
  Bytes out;
  append_le32(out, static_cast<std::uint32_t>(value));
  return answer(st, out);
}

Bytes Reader::cmd_restore(const std::uint8_t* d) { return answer(restore(d[0])); }

Bytes Reader::cmd_transfer(const std::uint8_t* d) { return answer(transfer(d[0])); }

// Card mode d0, block d1, card d2-d5, value d6-d9.
Bytes Reader::cmd_hl_init_val(const std::uint8_t* d) {
  return on_card_block(d[0], d[1], le32_at(d + 2),
                       [&](int block) { return answer(init_value(block, value_at(d + 6))); });
}

Bytes Reader::cmd_hl_increment(const std::uint8_t* d) {
  return change_and_transfer(d, Op::Increment);
}

Bytes Reader::cmd_hl_decrement(const std::uint8_t* d) {
  return change_and_transfer(d, Op::Decrement);
}

// The purse set up with the 16-bit value d0-d1.
Bytes Reader::cmd_init_val_ml(const std::uint8_t* d) {
  return answer(init_value(kPurseBlock, le16_at(d)));
}

Bytes Reader::cmd_read_val_ml() {
  std::int32_t value = 0;
  std::uint8_t address = 0;
  std::uint8_t st = read_value(kPurseBlock, Op::Read, value, address);
  if (st == kOk && (value < 0 || value > 0xFFFF)) st = kValueOverflow;
  Bytes out;
  append_le16(out, static_cast<std::uint16_t>(value));
  return answer(st, out);
}

// d0 reserved; d1-d2 taken from the purse, which never goes below 0, and
// written back at once.
Bytes Reader::cmd_decrement_transfer(const std::uint8_t* d) {
  std::int32_t value = 0;
  std::uint8_t address = 0;
  std::uint8_t st = read_value(kPurseBlock, Op::Decrement, value, address);
  const std::int32_t result = value - le16_at(d + 1);
  if (st == kOk && result < 0) st = kValueOverflow;
  if (st == kOk) make_value_block(result, address, card_.block(kPurseBlock));
  Bytes out;
  append_le16(out, static_cast<std::uint16_t>(result));
  return answer(st, out);
}

}  // namespace velkar::sim
