// The reader: its command engine and the card in its field. Pure and
// single-threaded: one request frame in, at most one response frame out.
// The line (pty, timing, faults) lives in Simulator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sim/card.h"
#include "sim/protocol.h"

namespace velkar::sim {

enum class CardState : std::uint8_t { Absent, Idle, Ready, Active, Halted };

class Reader {
 public:
  explicit Reader(int baud = 9600, bool four_k = false);

  // One request frame (start byte to check byte) in; the response frame out,
  // or nothing when the request is not a well-formed frame (wrong check
  // byte, length byte that does not match the size). Never more than one
  // frame. Safe for any input.
  Bytes handle(const std::uint8_t* request, std::size_t n);

  // The rate the reader listens at. A baud switch changes it at once; the
  // line keeps it deaf until the switch has settled.
  int rate() const { return rate_; }
  void set_rate(int baud) { rate_ = baud; }
  // True once after each baud switch that was obeyed.
  bool take_rate_change();

  Card& card() { return card_; }
  const Card& card() const { return card_; }
  bool load_image(const std::vector<std::uint8_t>& image);
  // Puts the card (back) into the field: it wakes up idle. True when it was
  // not in the field before.
  bool insert_card();
  void remove_card();
  bool card_in_field() const { return in_field_; }
  CardState card_state() const { return state_; }

  // The display as text: digits, '.' after a digit whose byte carries 0x10,
  // blanks for 0x20, other bytes as characters.
  std::string display_text() const;
  const std::array<std::uint8_t, 5>& display() const { return display_; }
  std::uint16_t last_beep() const { return beep_; }
  std::uint16_t last_beep1() const { return beep1_; }
  int beeps() const { return beeps_; }
  bool field_on() const { return field_on_; }
  // The 14 status bytes that kCmdGetStatus answers.
  std::array<std::uint8_t, 14> status_bytes() const;

 private:
  struct Auth {
    bool valid = false;
    int sector = 0;
    KeyType key = KeyType::A;
  };
  struct Transfer {
    bool valid = false;
    std::int32_t value = 0;
    std::uint8_t address = 0;
  };

  // The command engine (reader.cpp): picks the command by code and length
  // byte and hands it to its cmd_ function. Each cmd_ function gets the
  // request's data bytes (already checked to be as many as the command
  // takes) and returns the answer's body (status, command code, payload).
  Bytes run(std::uint8_t code, std::uint8_t length, const std::uint8_t* d);
  Bytes answer(std::uint8_t status, const Bytes& payload = {}) const;
  bool reachable() const { return in_field_ && field_on_; }
  bool ready_or_active() const {
    return reachable() && (state_ == CardState::Ready || state_ == CardState::Active);
  }
  void drop_to_idle();
  void lose_auth();
  // Whether the current authentication grants `op` on `block`.
  std::uint8_t allowed(int block, Op op) const;

  // Taking up a card, the key store and authentication (reader_card.cpp).
  std::uint8_t request(std::uint8_t mode);
  std::uint8_t select(std::uint32_t serial);
  void halt();
  std::uint8_t authenticate(KeyType key, int sector, const Key& k);
  std::uint8_t authenticate_from_store(KeyType key, int key_sector, int sector);
  // request, serial check and select in one, for the combined commands.
  std::uint8_t take_up(std::uint8_t request_mode, std::uint32_t serial);
  // The combined commands that name a card and a block: checks the card
  // mode byte and the block, takes up the card `serial`, authenticates the
  // block's sector with its stored key and, when all that went well, lets
  // `operate` do the work on the block and give the answer.
  Bytes on_card_block(std::uint8_t mode, std::uint8_t block, std::uint32_t serial,
                      const std::function<Bytes(int block)>& operate);
  std::uint8_t change_trailer(int sector, const Key* key_a, const Condition* groups,
                              const Key* key_b);
  Bytes cmd_card(const std::uint8_t* d);
  Bytes cmd_request(const std::uint8_t* d);
  Bytes cmd_anticoll(const std::uint8_t* d);
  Bytes cmd_select(const std::uint8_t* d);
  Bytes cmd_load_key(const std::uint8_t* d);
  Bytes cmd_halt();
  Bytes cmd_authentication(const std::uint8_t* d);
  Bytes cmd_authentication_2(const std::uint8_t* d);
  Bytes cmd_hl_authentication(const std::uint8_t* d);
  Bytes cmd_change_b3(const std::uint8_t* d);
  Bytes cmd_change_ml(const std::uint8_t* d);

  // Blocks (reader_blocks.cpp).
  std::uint8_t read_block(int block, std::uint8_t* out) const;
  std::uint8_t write_block(int block, const std::uint8_t* data);
  Bytes cmd_read(const std::uint8_t* d);
  Bytes cmd_write(const std::uint8_t* d);
  Bytes cmd_check_write(const std::uint8_t* d);
  Bytes cmd_hl_read(const std::uint8_t* d);
  Bytes cmd_hl_write(const std::uint8_t* d);

  // Value blocks, the transfer buffer and the 16-bit purse
  // (reader_values.cpp).
  std::uint8_t init_value(int block, std::int32_t value);
  std::uint8_t read_value(int block, Op op, std::int32_t& value, std::uint8_t& address) const;
  // The block's value plus `amount` (Increment) or minus it (Decrement),
  // into the transfer buffer.
  std::uint8_t change_value(int block, Op op, std::int32_t amount);
  std::uint8_t transfer(int block);
  std::uint8_t restore(int block);
  Bytes change_and_transfer(const std::uint8_t* d, Op op);
  Bytes cmd_init_val(const std::uint8_t* d);
  Bytes cmd_increment(const std::uint8_t* d);
  Bytes cmd_decrement(const std::uint8_t* d);
  Bytes cmd_read_val(const std::uint8_t* d);
  Bytes cmd_restore(const std::uint8_t* d);
  Bytes cmd_transfer(const std::uint8_t* d);
  Bytes cmd_hl_init_val(const std::uint8_t* d);
  Bytes cmd_hl_increment(const std::uint8_t* d);
  Bytes cmd_hl_decrement(const std::uint8_t* d);
  Bytes cmd_init_val_ml(const std::uint8_t* d);
  Bytes cmd_read_val_ml();
  Bytes cmd_decrement_transfer(const std::uint8_t* d);

  // The reader itself: status, field, buzzers, line rate, display
  // (reader_device.cpp).
  Bytes cmd_get_status();
  Bytes cmd_config(const std::uint8_t* d);
  Bytes cmd_probe();
  Bytes cmd_beep(const std::uint8_t* d);
  Bytes cmd_baud_switch(const std::uint8_t* d);
  Bytes cmd_beep1(const std::uint8_t* d);
  Bytes cmd_disp_msg(const std::uint8_t* d);

  int rate_;
  bool rate_changed_ = false;
  Card card_;
  bool in_field_ = true;
  bool field_on_ = true;
  CardState state_ = CardState::Idle;
  Auth auth_;
  Transfer transfer_;
  // The key store: per key type and sector, filled by load_key.
  std::array<std::optional<Key>, 2 * 40> keys_;
  std::uint8_t code_ = 0;  // the command being answered
  std::uint8_t config_mode_ = 0xC6;
  std::uint8_t config_value_ = 0x0E;
  std::uint16_t beep_ = 0;
  std::uint16_t beep1_ = 0;
  int beeps_ = 0;
  std::array<std::uint8_t, 5> display_{0x20, 0x20, 0x20, 0x20, 0x20};
};

}  // namespace velkar::sim
