// The reader's core: the card in the field, the answer frame, the access
// check, and the dispatch of each command to its family's source
// (reader_card.cpp, reader_blocks.cpp, reader_values.cpp, reader_device.cpp).
#include "sim/reader.h"

#include "sim/commands.h"

namespace velkar::sim {

Reader::Reader(int baud, bool four_k) : rate_(baud), card_(four_k) {}

// The flag is cleared by reading it, so several switches between two calls are reported as one.
bool Reader::take_rate_change() {
  const bool changed = rate_changed_;
  rate_changed_ = false;
  return changed;
}

bool Reader::load_image(const std::vector<std::uint8_t>& image) {
  // A refused image returns before the field flag, the card state and the authentication change.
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

Bytes Reader::handle(const std::uint8_t* request, std::size_t n) {
  if (!valid_request(request, n)) return {};
  // valid_request ensures a length byte of at least 1, so request[2] exists; with length 1,
  // request + 3 points at the check byte.
  return make_frame(run(request[2], request[1], request + 3));
}

Bytes Reader::answer(std::uint8_t status, const Bytes& payload) const {
  // A payload goes out only with kOk; any other status makes a two-byte body, and so a five-byte
  // frame.
  const std::size_t extra = status == kOk ? payload.size() : 0;
  Bytes body(2 + extra);
  body[0] = status;
  body[1] = code_;
  for (std::size_t i = 0; i < extra; ++i) body[2 + i] = payload[i];
  return body;
}

// The transfer buffer is emptied too: a value staged under an authentication must not outlive it.
void Reader::lose_auth() {
  auth_.valid = false;
  transfer_.valid = false;
}

void Reader::drop_to_idle() {
  lose_auth();
  if (state_ != CardState::Absent) state_ = CardState::Idle;
}

// Returns the status of the first check that fails, so their order matters: with an active card, a
// block beyond its end gives kBadArgument even when no sector is authenticated.
std::uint8_t Reader::allowed(int block, Op op) const {
  if (!reachable() || state_ != CardState::Active) return kNoCard;
  if (block >= card_.blocks()) return kBadArgument;
  const int sector = Card::sector_of(block);
  if (!auth_.valid || auth_.sector != sector) return kNotAuthenticated;
  const Condition tc = card_.condition_of(Card::trailer_of(sector));
  if (tc < 0) return kAccessDenied;  // malformed access bits lock the sector
  // When the trailer's condition makes key B plain data, an authentication with it grants no
  // operation in the sector.
  if (auth_.key == KeyType::B && key_b_is_data(tc)) return kAccessDenied;
  // For a trailer, kOk does not settle which of its parts the key may read or change.
  if (Card::is_trailer(block)) return op == Op::Read || op == Op::Write ? kOk : kAccessDenied;
  if (block == 0 && op != Op::Read) return kAccessDenied;  // the maker's block
  return data_allowed(card_.condition_of(block), op, auth_.key) ? kOk : kAccessDenied;
}

Bytes Reader::run(std::uint8_t code, std::uint8_t length, const std::uint8_t* d) {
  // Set before any check, because answer() echoes it in error answers too.
  code_ = code;
  // This match on code and length guarantees each cmd_ function its data bytes: read takes length
  // 2, so a read with length byte 3 ends here as kBadLength.
  if (find_command(code, length) == nullptr) {
    return answer(known_code(code) ? kBadLength : kUnknownCommand);
  }
  switch (code) {
    case kCmdCard: return cmd_card(d);
    case kCmdRequest: return cmd_request(d);
    case kCmdAnticoll: return cmd_anticoll(d);
    case kCmdSelect: return cmd_select(d);
    case kCmdLoadKey: return cmd_load_key(d);
    case kCmdHalt: return cmd_halt();
    case kCmdRead: return cmd_read(d);
    case kCmdWrite: return cmd_write(d);
    case kCmdAuthentication: return cmd_authentication(d);
    case kCmdChangeB3: return cmd_change_b3(d);
    case kCmdCheckWrite: return cmd_check_write(d);
    case kCmdHlAuthentication: return cmd_hl_authentication(d);
    case kCmdHlRead: return cmd_hl_read(d);
    case kCmdHlWrite: return cmd_hl_write(d);
    case kCmdAuthentication2: return cmd_authentication_2(d);
    case kCmdGetStatus: return cmd_get_status();
    case kCmdConfig: return cmd_config(d);
    case kCmdProbe: return cmd_probe();
    case kCmdBeep: return cmd_beep(d);
    case kCmdBaudSwitch: return cmd_baud_switch(d);
    case kCmdInitVal: return cmd_init_val(d);
    case kCmdIncrement: return cmd_increment(d);
    case kCmdDecrement: return cmd_decrement(d);
    case kCmdReadVal: return cmd_read_val(d);
    case kCmdRestore: return cmd_restore(d);
    case kCmdTransfer: return cmd_transfer(d);
    case kCmdHlInitVal: return cmd_hl_init_val(d);
    case kCmdHlIncrement: return cmd_hl_increment(d);
    case kCmdHlDecrement: return cmd_hl_decrement(d);
    case kCmdInitValMl: return cmd_init_val_ml(d);
    // One code, two commands: the length byte (checked above) tells them apart.
    case kCmdReadValMl: return length == kLenBeep1 ? cmd_beep1(d) : cmd_read_val_ml();
    case kCmdDecrementTransfer: return cmd_decrement_transfer(d);
    case kCmdChangeMl: return cmd_change_ml(d);
    case kCmdDispMsg: return cmd_disp_msg(d);
    // Reached only by a command listed in the table but without a case above.
    default: return answer(kUnknownCommand);
  }
}

}  // namespace velkar::sim
