// Taking up a card, the key store, authentication and key changes.
#include <cstring>

#include "sim/reader.h"

namespace velkar::sim {

namespace {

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

std::uint8_t Reader::request(std::uint8_t mode) {
  if (!reachable()) return kNoCard;
  if (state_ == CardState::Halted && mode == 0) return kNoCard;
  state_ = CardState::Ready;
  lose_auth();
  return kOk;
}

std::uint8_t Reader::select(std::uint32_t serial) {
  if (!ready_or_active()) return kNoCard;
  if (serial != card_.serial()) return kWrongCard;
  state_ = CardState::Active;
  lose_auth();
  return kOk;
}

void Reader::halt() {
  lose_auth();
  state_ = CardState::Halted;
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

Bytes Reader::on_card_block(std::uint8_t mode, std::uint8_t block, std::uint32_t serial,
                            const std::function<Bytes(int block)>& operate) {
  std::uint8_t request_mode = 0;
  KeyType key = KeyType::A;
  if (!card_mode_of(mode, request_mode, key) || block >= card_.blocks()) {
    return answer(kBadArgument);
  }
  std::uint8_t st = take_up(request_mode, serial);
  const int sector = Card::sector_of(block);
  if (st == kOk) st = authenticate_from_store(key, sector, sector);
  return st == kOk ? operate(block) : answer(st);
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

// Request (mode d0), anticollision and select.
Bytes Reader::cmd_card(const std::uint8_t* d) {
  if (d[0] > 1) return answer(kBadArgument);
  std::uint8_t st = request(d[0]);
  if (st == kOk) st = select(card_.serial());
  Bytes out;
  append_le32(out, card_.serial());
  return answer(st, out);
}

// Request mode d0: 0 idle cards, 1 all cards (also halted ones).
Bytes Reader::cmd_request(const std::uint8_t* d) {
  if (d[0] > 1) return answer(kBadArgument);
  Bytes out;
  append_le16(out, card_.answer_word());
  return answer(request(d[0]), out);
}

Bytes Reader::cmd_anticoll(const std::uint8_t* d) {
  if (d[0] != 0) return answer(kBadArgument);
  if (!ready_or_active()) return answer(kNoCard);
  Bytes out;
  append_le32(out, card_.serial());
  out.push_back(card_.block(0)[4]);
  return answer(kOk, out);
}

Bytes Reader::cmd_select(const std::uint8_t* d) {
  const Bytes out{card_.answer_byte()};
  return answer(select(le32_at(d)), out);
}

// Key selection d0, sector d1, the key in d2-d7.
Bytes Reader::cmd_load_key(const std::uint8_t* d) {
  KeyType key = KeyType::A;
  if (!key_of(d[0], key) || d[1] >= 40) return answer(kBadArgument);
  keys_[slot(key, d[1])] = key_at(d + 2);
  return answer(kOk);
}

Bytes Reader::cmd_halt() {
  if (!ready_or_active()) return answer(kNoCard);
  halt();
  return answer(kOk);
}

// Sector d1 with the key stored for (d0, d1).
Bytes Reader::cmd_authentication(const std::uint8_t* d) {
  KeyType key = KeyType::A;
  if (!key_of(d[0], key)) return answer(kBadArgument);
  return answer(authenticate_from_store(key, d[1], d[1]));
}

// Sector d2 with the key stored for (d0, sector d1).
Bytes Reader::cmd_authentication_2(const std::uint8_t* d) {
  KeyType key = KeyType::A;
  if (!key_of(d[0], key)) return answer(kBadArgument);
  return answer(authenticate_from_store(key, d[1], d[2]));
}

// Takes up card d1-d4 (request mode d0), then authenticates sector d6 with
// the key stored for (d5, d6).
Bytes Reader::cmd_hl_authentication(const std::uint8_t* d) {
  KeyType key = KeyType::A;
  if (d[0] > 1 || !key_of(d[5], key)) return answer(kBadArgument);
  std::uint8_t st = take_up(d[0], le32_at(d + 1));
  if (st == kOk) st = authenticate_from_store(key, d[6], d[6]);
  return answer(st);
}

// The trailer of sector d0: key A d1-d6, access conditions d7-d10, d11
// reserved (0), key B d12-d17.
Bytes Reader::cmd_change_b3(const std::uint8_t* d) {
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

// Takes up card d1-d4 (request mode d0), authenticates sector d11 with the
// old key d5-d10 as key d12, and writes d13-d18 as that key.
Bytes Reader::cmd_change_ml(const std::uint8_t* d) {
  KeyType key = KeyType::A;
  if (d[0] > 1 || !key_of(d[12], key)) return answer(kBadArgument);
  std::uint8_t st = take_up(d[0], le32_at(d + 1));
  if (st == kOk) st = authenticate(key, d[11], key_at(d + 5));
  const Key fresh = key_at(d + 13);
  if (st == kOk) {
    st = change_trailer(d[11], key == KeyType::A ? &fresh : nullptr, nullptr,
                        key == KeyType::B ? &fresh : nullptr);
  }
  Bytes out;
  append_le32(out, card_.serial());
  return answer(st, out);
}

}  // namespace velkar::sim
