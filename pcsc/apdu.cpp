#include "pcsc/apdu.h"

#include <cstring>

namespace velkar::pcsc {
namespace {

// The parts of a short command: header, the data field, and the length
// of the answer asked for (-1: none asked; 0 in the command means 256).
struct Parts {
  std::uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  const std::uint8_t* data = nullptr;
  std::size_t lc = 0;
  int le = -1;
};

bool split(const std::uint8_t* apdu, std::size_t n, Parts& p) {
  if (n < 4) return false;
  p.cla = apdu[0];
  p.ins = apdu[1];
  p.p1 = apdu[2];
  p.p2 = apdu[3];
  if (n == 4) return true;
  if (n == 5) {
    p.le = apdu[4] == 0 ? 256 : apdu[4];
    return true;
  }
  // Extended lengths (a zero Lc followed by two bytes) are not spoken.
  const std::size_t lc = apdu[4];
  if (lc == 0) return false;
  if (n == 5 + lc) {
    p.data = apdu + 5;
    p.lc = lc;
    return true;
  }
  if (n == 6 + lc) {
    p.data = apdu + 5;
    p.lc = lc;
    p.le = apdu[5 + lc] == 0 ? 256 : apdu[5 + lc];
    return true;
  }
  return false;
}

Decoded refuse(std::uint16_t sw) {
  Decoded d;
  d.sw = sw;
  return d;
}

Decoded accept(const Command& c) {
  Decoded d;
  d.ok = true;
  d.command = c;
  return d;
}

// P1 P2 as a block address on this card.
bool block_address(const Parts& p, const Geometry& g, std::uint8_t& block) {
  if (p.p1 != 0 || p.p2 > g.last_block()) return false;
  block = p.p2;
  return true;
}

std::int32_t big_endian_value(const std::uint8_t* b) {
  const std::uint32_t u = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                          (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
  std::int32_t v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

Decoded get_data(const Parts& p) {
  if (p.p1 == 0x01 && p.p2 == 0) return refuse(kSwNotSupported);  // no historical bytes
  if (p.p1 != 0 || p.p2 != 0) return refuse(kSwWrongP1P2);
  // The whole serial or nothing: an answer shorter than four bytes would cut it.
  if (p.lc != 0 || p.le < 4) return refuse(kSwWrongLength);
  Command c;
  c.op = Op::GetSerial;
  return accept(c);
}

Decoded load_keys(const Parts& p) {
  // P1 0: a key of the reader, kept in volatile memory; keys are never
  // stored for good.
  if (p.p1 != 0 || p.p2 >= kKeySlots) return refuse(kSwWrongP1P2);
  if (p.lc != 6 || p.le >= 0) return refuse(kSwWrongLength);
  Command c;
  c.op = Op::LoadKey;
  c.key_slot = p.p2;
  std::memcpy(c.key.data(), p.data, 6);
  return accept(c);
}

Decoded general_authenticate(const Parts& p, const Geometry& g) {
  if (p.p1 != 0 || p.p2 != 0) return refuse(kSwWrongP1P2);
  if (p.lc != 5 || p.le >= 0) return refuse(kSwWrongLength);
  const std::uint8_t* d = p.data;
  if (d[0] != 0x01) return refuse(kSwNotSupported);  // version of the data object
  if (d[1] != 0 || d[2] > g.last_block()) return refuse(kSwBlockOutOfRange);
  if (d[3] != kKeyTypeA && d[3] != kKeyTypeB) return refuse(kSwNotSupported);
  if (d[4] >= kKeySlots) return refuse(kSwNotAllowed);
  Command c;
  c.op = Op::Authenticate;
  c.block = d[2];
  c.key_type = d[3];
  c.key_slot = d[4];
  return accept(c);
}

// READ BINARY and READ VALUE: a block address and the answer's length,
// exactly `size` bytes or as many as there are (Le 00).
Decoded read_block(const Parts& p, const Geometry& g, Op op, int size) {
  Command c;
  if (!block_address(p, g, c.block)) return refuse(kSwBlockOutOfRange);
  if (p.lc != 0 || (p.le != size && p.le != 256)) return refuse(kSwWrongLength);
  c.op = op;
  return accept(c);
}

Decoded update_binary(const Parts& p, const Geometry& g) {
  Command c;
  if (!block_address(p, g, c.block)) return refuse(kSwBlockOutOfRange);
  if (p.lc != 16 || p.le >= 0) return refuse(kSwWrongLength);
  c.op = Op::UpdateBinary;
  std::memcpy(c.data.data(), p.data, 16);
  return accept(c);
}

Decoded value(const Parts& p, const Geometry& g) {
  Command c;
  if (!block_address(p, g, c.block)) return refuse(kSwBlockOutOfRange);
  if (p.lc == 0 || p.le >= 0) return refuse(kSwWrongLength);
  c.op = Op::Value;
  switch (p.data[0]) {
    case kValueStore:
    case kValueIncrement:
    case kValueDecrement:
      if (p.lc != 5) return refuse(kSwWrongLength);
      c.value_op = static_cast<ValueOp>(p.data[0]);
      c.value = big_endian_value(p.data + 1);
      return accept(c);
    case kValueRestore:
      if (p.lc != 2) return refuse(kSwWrongLength);
      if (p.data[1] > g.last_block()) return refuse(kSwBlockOutOfRange);
      c.value_op = kValueRestore;
      c.target = p.data[1];
      return accept(c);
    default: return refuse(kSwNotSupported);
  }
}

}  // namespace

Decoded decode(const std::uint8_t* apdu, std::size_t length, const Geometry& geometry) {
  Parts p;
  if (apdu == nullptr || !split(apdu, length, p)) return refuse(kSwWrongLength);
  if (p.cla != 0xFF) return refuse(kSwClaNotSupported);
  switch (p.ins) {
    case 0xCA: return get_data(p);
    case 0x82: return load_keys(p);
    case 0x86: return general_authenticate(p, geometry);
    case 0xB0: return read_block(p, geometry, Op::ReadBinary, 16);
    case 0xD6: return update_binary(p, geometry);
    case 0xB1: return read_block(p, geometry, Op::ReadValue, 4);
    case 0xD7: return value(p, geometry);
    default: return refuse(kSwInsNotSupported);
  }
}

Bytes storage_card_atr(std::uint8_t select_answer) {
  // Card names: 00 01 a 1 KiB card, 00 02 a 4 KiB card, 00 00 one this
  // driver does not know by name.
  const std::uint8_t name = select_answer == 0x08 ? 0x01 : select_answer == 0x18 ? 0x02 : 0x00;
  Bytes atr = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
               0x03, 0x06, 0x03, 0x00, name, 0x00, 0x00, 0x00, 0x00};
  std::uint8_t tck = 0;
  for (std::size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
  atr.push_back(tck);
  return atr;
}

Bytes with_status(Bytes data, std::uint16_t sw) {
  data.push_back(static_cast<std::uint8_t>(sw >> 8));
  data.push_back(static_cast<std::uint8_t>(sw));
  return data;
}

}  // namespace velkar::pcsc
