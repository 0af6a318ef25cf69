#include "reader.h"

#include <cstring>
#include <limits>

#include "commands.h"

namespace velkar::sim {

namespace {

// The block that the 16-bit value commands keep their purse in.
constexpr int kPurseBlock = 1;

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void add32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void add16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

Key key_at(const std::uint8_t* p) {
  Key k;
  std::memcpy(k.data(), p, k.size());
  return k;
}

// Key selection byte: 0 key A, 4 key B.
bool key_of(std::uint8_t mode, KeyType& key) {
  if (mode == 0) {
    key = KeyType::A;
  } else if (mode == 4) {
    key = KeyType::B;
  } else {
    return false;
  }
  return true;
}

// The mode byte of the commands that name a card: bit 0 wakes every card
// (else idle ones only), bit 2 authenticates with key B (else key A).
bool card_mode_of(std::uint8_t mode, std::uint8_t& request_mode, KeyType& key) {
  if ((mode & ~0x05) != 0) return false;
  request_mode = mode & 1;
  key = (mode & 4) != 0 ? KeyType::B : KeyType::A;
  return true;
}

std::size_t slot(KeyType key, int sector) {
  return static_cast<std::size_t>((key == KeyType::B ? 40 : 0) + sector);
}

}  // namespace

Reader::Reader(int baud, bool four_k) : rate_(baud), card_(four_k) {}

bool Reader::take_rate_change() {
  const bool changed = rate_changed_;
  rate_changed_ = false;
  return changed;
}

bool Reader::load_image(const std::vector<std::uint8_t>& image) {
  if (!card_.load(image)) return false;
  in_field_ = true;
  state_ = CardState::Idle;
  lose_auth();
  return true;
}

bool Reader::insert_card() {
  if (in_field_) return false;
  in_field_ = true;
  state_ = CardState::Idle;
  lose_auth();
  return true;
}

void Reader::remove_card() {
  in_field_ = false;
  state_ = CardState::Absent;
  lose_auth();
}

std::string Reader::display_text() const {
  std::string s;
  for (int p = 4; p >= 0; --p) {
    const std::uint8_t v = display_[static_cast<std::size_t>(p)];
    if (v <= 9) {
      s += static_cast<char>('0' + v);
    } else if (v >= 0x10 && v <= 0x19) {
      s += static_cast<char>('0' + (v - 0x10));
      s += '.';
    } else if (v >= 0x20 && v < 0x7F) {
      s += static_cast<char>(v);
    } else {
      s += '?';
    }
  }
  return s;
}

std::array<std::uint8_t, 14> Reader::status_bytes() const {
  std::array<std::uint8_t, 14> s{};
  s[0] = 1;  // firmware 1.0
  s[1] = 0;
  s[2] = rate_ == 19200 ? 1 : 0;
  s[3] = config_mode_;
  s[4] = config_value_;
  s[5] = field_on_ ? 1 : 0;
  s[6] = in_field_ ? 1 : 0;
  s[7] = static_cast<std::uint8_t>(state_);
  s[8] = card_.four_k() ? 4 : 1;
  s[9] = auth_.valid ? static_cast<std::uint8_t>(auth_.sector) : 0xFF;
  s[10] = !auth_.valid ? 0xFF : auth_.key == KeyType::A ? 0 : 4;
  s[11] = transfer_.valid ? 1 : 0;
  s[12] = static_cast<std::uint8_t>(beeps_);
  s[13] = static_cast<std::uint8_t>(beeps_ >> 8);
  return s;
}

Bytes Reader::handle(const std::uint8_t* request, std::size_t n) {
  if (!valid_request(request, n)) return {};
  return make_frame(run(request[2], request[1], request + 3));
}

Bytes Reader::answer(std::uint8_t status, const Bytes& payload) const {
  const std::size_t extra = status == kOk ? payload.size() : 0;
  Bytes body(2 + extra);
  body[0] = status;
  body[1] = code_;
  for (std::size_t i = 0; i < extra; ++i) body[2 + i] = payload[i];
  return body;
}

void Reader::lose_auth() {
  auth_.valid = false;
  transfer_.valid = false;
}

void Reader::drop_to_idle() {
  lose_auth();
  if (state_ != CardState::Absent) state_ = CardState::Idle;
}

void Reader::halt() {
  lose_auth();
  state_ = CardState::Halted;
}

std::uint8_t Reader::request(std::uint8_t mode) {
  if (!reachable()) return kNoCard;
  if (state_ == CardState::Halted && mode == 0) return kNoCard;
  state_ = CardState::Ready;
  lose_auth();
  return kOk;
}

std::uint8_t Reader::select(std::uint32_t serial) {
  if (!reachable() || (state_ != CardState::Ready && state_ != CardState::Active)) return kNoCard;
  if (serial != card_.serial()) return kWrongCard;
  state_ = CardState::Active;
  lose_auth();
  return kOk;
}

std::uint8_t Reader::take_up(std::uint8_t request_mode, std::uint32_t serial) {
  const std::uint8_t st = request(request_mode);
  if (st != kOk) return st;
  return select(serial);
}

std::uint8_t Reader::authenticate(KeyType key, int sector, const Key& k) {
  if (!reachable() || state_ != CardState::Active) return kNoCard;
  if (sector >= card_.sectors()) return kBadArgument;
  const std::uint8_t* t = card_.block(Card::trailer_of(sector));
  const std::uint8_t* stored = key == KeyType::A ? t : t + 10;
  if (std::memcmp(stored, k.data(), k.size()) != 0) {
    // As on the real cards: a failed authentication sends the card back to
    // idle, so it has to be taken up again.
    drop_to_idle();
    return kAuthFailed;
  }
  lose_auth();
  auth_ = {true, sector, key};
  return kOk;
}

std::uint8_t Reader::authenticate_from_store(KeyType key, int key_sector, int sector) {
  if (key_sector >= 40) return kBadArgument;
  const std::optional<Key>& k = keys_[slot(key, key_sector)];
  if (!k) return kNoKey;
  return authenticate(key, sector, *k);
}

std::uint8_t Reader::allowed(int block, Op op) const {
  if (!reachable() || state_ != CardState::Active) return kNoCard;
  if (block >= card_.blocks()) return kBadArgument;
  const int sector = Card::sector_of(block);
  if (!auth_.valid || auth_.sector != sector) return kNotAuthenticated;
  const Condition tc = card_.condition_of(Card::trailer_of(sector));
  if (tc < 0) return kAccessDenied;  // malformed access bits lock the sector
  if (auth_.key == KeyType::B && key_b_is_data(tc)) return kAccessDenied;
  if (Card::is_trailer(block)) return op == Op::Read || op == Op::Write ? kOk : kAccessDenied;
  if (block == 0 && op != Op::Read) return kAccessDenied;  // the maker's block
  return data_allowed(card_.condition_of(block), op, auth_.key) ? kOk : kAccessDenied;
}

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

std::uint8_t Reader::read_value(int block, Op op, std::int32_t& value,
                                std::uint8_t& address) const {
  const std::uint8_t st = allowed(block, op);
  if (st != kOk) return st;
  if (Card::is_trailer(block)) return kAccessDenied;
  return read_value_block(card_.block(block), value, address) ? kOk : kNotValueBlock;
}

std::uint8_t Reader::change_value(int block, Op op, std::int64_t delta) {
  std::int32_t value = 0;
  std::uint8_t address = 0;
  const std::uint8_t st = read_value(block, op, value, address);
  if (st != kOk) return st;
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

std::uint8_t Reader::change_trailer(int sector, const Key* key_a, const Condition* groups,
                                    const Key* key_b) {
  if (!reachable() || state_ != CardState::Active) return kNoCard;
  if (sector >= card_.sectors()) return kBadArgument;
  const int trailer = Card::trailer_of(sector);
  const std::uint8_t st = allowed(trailer, Op::Write);
  if (st != kOk) return st;
  const TrailerRights r = trailer_rights(card_.condition_of(trailer), auth_.key);
  if ((key_a != nullptr && !r.key_a_write) || (groups != nullptr && !r.access_write) ||
      (key_b != nullptr && !r.key_b_write)) {
    return kAccessDenied;
  }
  std::uint8_t* t = card_.block(trailer);
  if (key_a != nullptr) std::memcpy(t, key_a->data(), 6);
  if (groups != nullptr) {
    const std::array<std::uint8_t, 3> bytes = encode_access(groups);
    std::memcpy(t + 6, bytes.data(), 3);  // byte 9 stays the user's
  }
  if (key_b != nullptr) std::memcpy(t + 10, key_b->data(), 6);
  return kOk;
}

Bytes Reader::run(std::uint8_t code, std::uint8_t length, const std::uint8_t* d) {
  code_ = code;
  if (find_command(code, length) == nullptr) {
    return answer(known_code(code) ? kBadLength : kUnknownCommand);
  }
  Bytes out;
  std::uint8_t request_mode = 0;
  KeyType key = KeyType::A;
  switch (code) {
    case kCmdCard: {  // card: request, anticollision and select
      if (d[0] > 1) return answer(kBadArgument);
      std::uint8_t st = request(d[0]);
      if (st == kOk) st = select(card_.serial());
      add32(out, card_.serial());
      return answer(st, out);
    }
    case kCmdRequest:  // request: 0 idle cards, 1 all cards (also halted ones)
      if (d[0] > 1) return answer(kBadArgument);
      add16(out, card_.answer_word());
      return answer(request(d[0]), out);
    case kCmdAnticoll: {  // anticollision
      if (d[0] != 0) return answer(kBadArgument);
      if (!reachable() || (state_ != CardState::Ready && state_ != CardState::Active)) {
        return answer(kNoCard);
      }
      add32(out, card_.serial());
      out.push_back(card_.block(0)[4]);
      return answer(kOk, out);
    }
    case kCmdSelect: {  // select
      out.push_back(card_.answer_byte());
      return answer(select(le32(d)), out);
    }
    case kCmdLoadKey: {  // load a key into the store
      if (!key_of(d[0], key) || d[1] >= 40) return answer(kBadArgument);
      keys_[slot(key, d[1])] = key_at(d + 2);
      return answer(kOk);
    }
    case kCmdHalt:  // halt
      if (!reachable() || (state_ != CardState::Ready && state_ != CardState::Active)) {
        return answer(kNoCard);
      }
      halt();
      return answer(kOk);
    case kCmdRead: {  // read a block
      std::uint8_t b[kBlockSize];
      const std::uint8_t st = read_block(d[0], b);
      out.assign(b, b + kBlockSize);
      return answer(st, out);
    }
    case kCmdWrite:  // write a block
      return answer(write_block(d[0], d + 1));
    case kCmdAuthentication:  // authenticate with the stored key
      if (!key_of(d[0], key)) return answer(kBadArgument);
      return answer(authenticate_from_store(key, d[1], d[1]));
    case kCmdChangeB3: {  // rewrite a trailer: key A, access conditions, key B
      Condition groups[4];
      for (int g = 0; g < 4; ++g) {
        if (d[7 + g] > 7) return answer(kBadArgument);
        groups[g] = d[7 + g];
      }
      if (d[11] != 0) return answer(kBadArgument);
      const Key a = key_at(d + 1);
      const Key b = key_at(d + 12);
      return answer(change_trailer(d[0], &a, groups, &b));
    }
    case kCmdCheckWrite: {  // take up the card, authenticate, write and verify
      if (!card_mode_of(d[4], request_mode, key)) return answer(kBadArgument);
      const int block = d[5];
      if (block >= card_.blocks()) return answer(kBadArgument);
      std::uint8_t st = take_up(request_mode, le32(d));
      if (st == kOk)
        st = authenticate_from_store(key, Card::sector_of(block), Card::sector_of(block));
      if (st == kOk) st = write_block(block, d + 6);
      if (st == kOk && std::memcmp(card_.block(block), d + 6, kBlockSize) != 0) st = kVerifyFailed;
      return answer(st);
    }
    case kCmdHlAuthentication: {  // take up and authenticate
      if (d[0] > 1 || !key_of(d[5], key)) return answer(kBadArgument);
      std::uint8_t st = take_up(d[0], le32(d + 1));
      if (st == kOk) st = authenticate_from_store(key, d[6], d[6]);
      return answer(st);
    }
    case kCmdHlRead: {  // take up, authenticate and read
      if (!card_mode_of(d[0], request_mode, key)) return answer(kBadArgument);
      const int block = d[1];
      if (block >= card_.blocks()) return answer(kBadArgument);
      std::uint8_t b[kBlockSize];
      std::uint8_t st = take_up(request_mode, le32(d + 2));
      if (st == kOk)
        st = authenticate_from_store(key, Card::sector_of(block), Card::sector_of(block));
      if (st == kOk) st = read_block(block, b);
      add32(out, card_.serial());
      out.insert(out.end(), b, b + kBlockSize);
      return answer(st, out);
    }
    case kCmdHlWrite:        // take up, authenticate and write
    case kCmdHlInitVal:      // ... and set up a value block
    case kCmdHlIncrement:    // ... and increment
    case kCmdHlDecrement: {  // ... and decrement
      if (!card_mode_of(d[0], request_mode, key)) return answer(kBadArgument);
      const int block = d[1];
      if (block >= card_.blocks()) return answer(kBadArgument);
      std::uint8_t st = take_up(request_mode, le32(d + 2));
      if (st == kOk)
        st = authenticate_from_store(key, Card::sector_of(block), Card::sector_of(block));
      if (st != kOk) return answer(st);
      const auto amount = static_cast<std::int32_t>(le32(d + 6));
      if (code == kCmdHlWrite) return answer(write_block(block, d + 6));
      if (code == kCmdHlInitVal) {
        st = allowed(block, Op::Write);
        if (st == kOk && Card::is_trailer(block)) st = kAccessDenied;
        if (st == kOk)
          make_value_block(amount, static_cast<std::uint8_t>(block), card_.block(block));
        return answer(st);
      }
      st = code == kCmdHlIncrement
               ? change_value(block, Op::Increment, amount)
               : change_value(block, Op::Decrement, -static_cast<std::int64_t>(amount));
      const std::int32_t result = transfer_.value;
      if (st == kOk) st = transfer(block);
      add32(out, card_.serial());
      add32(out, static_cast<std::uint32_t>(result));
      return answer(st, out);
    }
    case kCmdAuthentication2:  // authenticate a sector with the key stored for another
      if (!key_of(d[0], key)) return answer(kBadArgument);
      return answer(authenticate_from_store(key, d[1], d[2]));
    case kCmdGetStatus: {  // reader status
      const std::array<std::uint8_t, 14> s = status_bytes();
      out.assign(s.begin(), s.end());
      return answer(kOk, out);
    }
    case kCmdConfig:  // configuration: 0xC6 field on, 0xD6 field off; value 0x0E
      if ((d[0] != 0xC6 && d[0] != 0xD6) || d[1] != 0x0E) return answer(kBadArgument);
      config_mode_ = d[0];
      config_value_ = d[1];
      if (field_on_ && d[0] == 0xD6) drop_to_idle();  // the card loses power
      field_on_ = d[0] == 0xC6;
      return answer(kOk);
    case kCmdProbe:  // probe
      return answer(kOk);
    case kCmdBeep:  // buzzer
      beep_ = le16(d);
      ++beeps_;
      return answer(kOk);
    case kCmdBaudSwitch: {  // baud switch: answered at the old rate, then switched
      if (d[0] > 1) return answer(kBadArgument);
      Bytes body = answer(kOk);
      rate_ = d[0] == 0 ? 9600 : 19200;
      rate_changed_ = true;
      return body;
    }
    case kCmdInitVal: {  // set up a value block
      std::uint8_t st = allowed(d[0], Op::Write);
      if (st == kOk && Card::is_trailer(d[0])) st = kAccessDenied;
      if (st == kOk)
        make_value_block(static_cast<std::int32_t>(le32(d + 1)), d[0], card_.block(d[0]));
      return answer(st);
    }
    case kCmdIncrement:  // increment into the transfer buffer
      return answer(change_value(d[0], Op::Increment, static_cast<std::int32_t>(le32(d + 1))));
    case kCmdDecrement:  // decrement into the transfer buffer
      return answer(change_value(
          d[0], Op::Decrement, -static_cast<std::int64_t>(static_cast<std::int32_t>(le32(d + 1)))));
    case kCmdReadVal: {  // read a value
      std::int32_t value = 0;
      std::uint8_t address = 0;
      const std::uint8_t st = read_value(d[0], Op::Read, value, address);
      add32(out, static_cast<std::uint32_t>(value));
      return answer(st, out);
    }
    case kCmdRestore:  // restore: value into the transfer buffer
      return answer(restore(d[0]));
    case kCmdTransfer:  // transfer: the buffer into a block
      return answer(transfer(d[0]));
    case kCmdInitValMl: {  // set up the 16-bit purse
      std::uint8_t st = allowed(kPurseBlock, Op::Write);
      if (st == kOk) make_value_block(le16(d), kPurseBlock, card_.block(kPurseBlock));
      return answer(st);
    }
    case kCmdReadValMl:           // and kCmdBeep1
      if (length == kLenBeep1) {  // second buzzer
        beep1_ = le16(d);
        ++beeps_;
        return answer(kOk);
      } else {  // read the 16-bit purse
        std::int32_t value = 0;
        std::uint8_t address = 0;
        std::uint8_t st = read_value(kPurseBlock, Op::Read, value, address);
        if (st == kOk && (value < 0 || value > 0xFFFF)) st = kValueOverflow;
        add16(out, static_cast<std::uint16_t>(value));
        return answer(st, out);
      }
    case kCmdDecrementTransfer: {  // take from the 16-bit purse and write it back
      std::int32_t value = 0;
      std::uint8_t address = 0;
      std::uint8_t st = read_value(kPurseBlock, Op::Decrement, value, address);
      const std::int32_t result = value - le16(d + 1);
      if (st == kOk && result < 0) st = kValueOverflow;
      if (st == kOk) make_value_block(result, address, card_.block(kPurseBlock));
      add16(out, static_cast<std::uint16_t>(result));
      return answer(st, out);
    }
    case kCmdChangeMl: {  // change one key of a sector, authenticated by its old value
      if (d[0] > 1 || !key_of(d[12], key)) return answer(kBadArgument);
      std::uint8_t st = take_up(d[0], le32(d + 1));
      if (st == kOk) st = authenticate(key, d[11], key_at(d + 5));
      const Key fresh = key_at(d + 13);
      if (st == kOk) {
        st = change_trailer(d[11], key == KeyType::A ? &fresh : nullptr, nullptr,
                            key == KeyType::B ? &fresh : nullptr);
      }
      add32(out, card_.serial());
      return answer(st, out);
    }
    case kCmdDispMsg:  // display: positions 4, 3, 2, 1, 0 on the wire
      for (int p = 0; p < 5; ++p) display_[static_cast<std::size_t>(p)] = d[4 - p];
      return answer(kOk);
    default: return answer(kUnknownCommand);
  }
}

}  // namespace velkar::sim
