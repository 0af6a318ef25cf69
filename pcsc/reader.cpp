#include "pcsc/reader.h"

#include <velkar.h>

#include <utility>

namespace velkar::pcsc {
namespace {

// The reader's status bytes that presence reads: whether a card is in the
// field, and the state of that card (3: selected, as a card in use is).
constexpr std::size_t kStatusCardInField = 6;
constexpr std::size_t kStatusCardState = 7;
constexpr std::uint8_t kCardSelected = 3;

constexpr unsigned short kDefaultBeepMs = 100;

void put_big_endian(Bytes& out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(u >> shift));
}

}  // namespace

Reader::Reader(std::string device) : device_(std::move(device)) {}
Reader::Reader(int port_index) : port_index_(port_index) {}

Reader::~Reader() {
  disconnect();
  wipe_keys();
}

void Reader::wipe_keys() {
  // Through a volatile pointer, so that the stores are not dropped as dead.
  for (KeySlot& slot : keys_) {
    volatile std::uint8_t* p = slot.key.data();
    for (std::size_t i = 0; i < slot.key.size(); ++i) p[i] = 0;
    slot.loaded = false;
  }
}

bool Reader::connect() {
  disconnect();
  const int h = device_.empty() ? rf_init(port_index_, kLineRate)
                                : rf_init_device(device_.c_str(), kLineRate);
  if (h < 0) return false;
  handle_ = h;
  return true;
}

void Reader::disconnect() {
  forget_session();
  if (handle_ >= 0) rf_exit(handle_);
  handle_ = -1;
}

void Reader::forget_session() {
  powered_ = false;
  lost_ = false;
  auth_sector_ = -1;
  atr_.clear();
}

int Reader::note(int result) {
  if (result == RF_NO_RESPONSE) down_ = true;
  return result;
}

Presence Reader::presence() {
  if (handle_ < 0 && !connect()) return Presence::ReaderDown;
  unsigned char status[14];
  const int r = rf_get_status(handle_, status);
  if (r == RF_NO_RESPONSE) {
    // Nothing came back at all: the reader went away. The next poll opens
    // the line again.
    disconnect();
    return last_ = Presence::ReaderDown;
  }
  // A damaged answer says nothing new: keep what the last poll saw.
  if (r != RF_OK) return last_;
  if (status[kStatusCardInField] == 0) {
    forget_session();
    return last_ = Presence::Absent;
  }
  if (powered_ && (lost_ || status[kStatusCardState] != kCardSelected)) {
    // The card in use is no longer selected: it left the field and came
    // back (or another took its place) since the last poll. Its session
    // is gone; saying so once lets the resource manager start a new one.
    forget_session();
    return last_ = Presence::Absent;
  }
  return last_ = Presence::Present;
}

bool Reader::take_up(std::uint32_t& serial, std::uint8_t& select_answer) {
  unsigned short answer = 0;
  // Every card, a halted one too: a card powered down earlier is halted.
  if (note(rf_request(handle_, RF_REQUEST_ALL, &answer)) != RF_OK) return false;
  unsigned int s = 0;
  if (note(rf_anticoll(handle_, 0, &s)) != RF_OK) return false;
  unsigned char a = 0;
  if (note(rf_select(handle_, s, &a)) != RF_OK) return false;
  serial = s;
  select_answer = a;
  return true;
}

Outcome Reader::power_up() {
  forget_session();
  if (handle_ < 0) return Outcome::ReaderDown;
  down_ = false;
  std::uint32_t serial = 0;
  std::uint8_t select_answer = 0;
  if (!take_up(serial, select_answer)) return down_ ? Outcome::ReaderDown : Outcome::NoCard;
  serial_ = serial;
  geometry_.four_k = select_answer == 0x18;
  atr_ = storage_card_atr(select_answer);
  powered_ = true;
  return Outcome::Ok;
}

void Reader::power_down() {
  // A card that has left already cannot be halted; it is down all the same.
  if (powered_ && handle_ >= 0) note(rf_halt(handle_));
  forget_session();
}

Outcome Reader::transmit(const std::uint8_t* apdu, std::size_t length, Bytes& response) {
  response.clear();
  if (handle_ < 0) return Outcome::ReaderDown;
  const Decoded d = decode(apdu, length, geometry_);
  if (!d.ok) {
    response = with_status({}, d.sw);
    return Outcome::Ok;
  }
  down_ = false;
  Bytes data;
  const std::uint16_t sw = run(d.command, data);
  if (down_) return Outcome::ReaderDown;
  response = with_status(sw == kSwOk ? std::move(data) : Bytes{}, sw);
  return Outcome::Ok;
}

bool Reader::authenticated_for(std::uint8_t block) const {
  return auth_sector_ >= 0 && auth_sector_ == geometry_.sector_of(block);
}

std::uint16_t Reader::run(const Command& c, Bytes& data) {
  if (c.op == Op::LoadKey) {
    keys_[c.key_slot].key = c.key;
    keys_[c.key_slot].loaded = true;
    return kSwOk;
  }
  if (!powered_) return kSwNotAllowed;
  switch (c.op) {
    case Op::GetSerial:
      for (int shift = 0; shift < 32; shift += 8)
        data.push_back(static_cast<std::uint8_t>(serial_ >> shift));
      return kSwOk;
    case Op::Authenticate: return authenticate(c);
    case Op::ReadBinary: {
      if (!authenticated_for(c.block)) return kSwNotAuthenticated;
      unsigned char block[16];
      if (note(rf_read(handle_, c.block, block)) != RF_OK) return kSwFailed;
      data.assign(block, block + 16);
      return kSwOk;
    }
    case Op::UpdateBinary: return update(c);
    case Op::ReadValue: {
      if (!authenticated_for(c.block)) return kSwNotAuthenticated;
      int v = 0;
      if (note(rf_readval(handle_, c.block, &v)) != RF_OK) return kSwFailed;
      put_big_endian(data, v);
      return kSwOk;
    }
    case Op::Value: return value(c);
    case Op::LoadKey: break;
  }
  return kSwInsNotSupported;
}

std::uint16_t Reader::authenticate(const Command& c) {
  const KeySlot& slot = keys_[c.key_slot];
  if (!slot.loaded) return kSwNotAllowed;
  const unsigned char mode = c.key_type == kKeyTypeA ? RF_KEY_A : RF_KEY_B;
  const std::uint8_t sector = geometry_.sector_of(c.block);
  auth_sector_ = -1;
  // The reader authenticates with a key it holds: the slot's key goes into
  // the reader's store for this key type and sector first.
  if (note(rf_load_key(handle_, mode, sector, slot.key.data())) != RF_OK) return kSwFailed;
  if (note(rf_authentication(handle_, mode, sector)) != RF_OK) {
    // A card that refused a key has gone back to idle. Take it up again,
    // so that the application can go on with another key; a different
    // card, or none, ends the session at the next poll.
    if (!down_) {
      std::uint32_t serial = 0;
      std::uint8_t select_answer = 0;
      if (!take_up(serial, select_answer) || serial != serial_) lost_ = true;
    }
    return kSwFailed;
  }
  auth_sector_ = sector;
  return kSwOk;
}

std::uint16_t Reader::update(const Command& c) {
  if (!authenticated_for(c.block)) return kSwNotAuthenticated;
  // Block 0 holds the serial and the maker's data and is read-only.
  if (c.block == 0) return kSwNotAllowed;
  if (note(rf_write(handle_, c.block, c.data.data())) != RF_OK) return kSwFailed;
  // A trailer's keys never read back as written, so a trailer is not
  // compared; every other block is read back.
  if (geometry_.is_trailer(c.block)) return kSwOk;
  unsigned char back[16];
  if (note(rf_read(handle_, c.block, back)) != RF_OK) return kSwMemoryFailure;
  for (std::size_t i = 0; i < 16; ++i)
    if (back[i] != c.data[i]) return kSwMemoryFailure;
  return kSwOk;
}

std::uint16_t Reader::value(const Command& c) {
  const bool restore = c.value_op == kValueRestore;
  if (!authenticated_for(c.block) || (restore && !authenticated_for(c.target)))
    return kSwNotAuthenticated;
  // Value blocks are data blocks: never block 0 or a trailer.
  for (std::uint8_t b : {c.block, restore ? c.target : c.block})
    if (b == 0 || geometry_.is_trailer(b)) return kSwNotAllowed;
  switch (c.value_op) {
    case kValueStore: {
      if (note(rf_initval(handle_, c.block, c.value)) != RF_OK) return kSwFailed;
      int back = 0;
      if (note(rf_readval(handle_, c.block, &back)) != RF_OK || back != c.value)
        return kSwMemoryFailure;
      return kSwOk;
    }
    case kValueIncrement:
      if (note(rf_increment(handle_, c.block, c.value)) != RF_OK) return kSwFailed;
      break;
    case kValueDecrement:
      if (note(rf_decrement(handle_, c.block, c.value)) != RF_OK) return kSwFailed;
      break;
    case kValueRestore:
      if (note(rf_restore(handle_, c.block)) != RF_OK) return kSwFailed;
      break;
  }
  // The result waits in the reader's transfer buffer until it is written.
  if (note(rf_transfer(handle_, restore ? c.target : c.block)) != RF_OK) return kSwFailed;
  return kSwOk;
}

Outcome Reader::control(std::uint32_t code, const std::uint8_t* in, std::size_t in_length,
                        std::size_t out_capacity, Bytes& response) {
  response.clear();
  int r = RF_OK;
  switch (code) {
    case kCtlGetFeatureRequest: return Outcome::Ok;  // no PIN pad or other part 10 feature
    case kCtlBeep: {
      if (in_length != 0 && in_length != 2) return Outcome::BadRequest;
      if (handle_ < 0) return Outcome::ReaderDown;
      const auto ms =
          in_length == 2 ? static_cast<unsigned short>((in[0] << 8) | in[1]) : kDefaultBeepMs;
      r = rf_beep(handle_, ms);
      break;
    }
    case kCtlDisplay:
      if (in_length > 255) return Outcome::BadRequest;
      if (handle_ < 0) return Outcome::ReaderDown;
      r = rf_dispmsg(handle_, static_cast<unsigned char>(in_length),
                     reinterpret_cast<const char*>(in));
      break;
    case kCtlStatus: {
      if (out_capacity < 14) return Outcome::TooSmall;
      if (handle_ < 0) return Outcome::ReaderDown;
      unsigned char status[14];
      r = rf_get_status(handle_, status);
      if (r == RF_OK) response.assign(status, status + 14);
      break;
    }
    default: return Outcome::NotSupported;
  }
  if (r == RF_OK) return Outcome::Ok;
  return r == RF_NO_RESPONSE ? Outcome::ReaderDown : Outcome::Failed;
}

}  // namespace velkar::pcsc
