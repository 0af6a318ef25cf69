// The reader: its command engine and the card in its field. Pure and
// single-threaded: one request frame in, at most one response frame out.
// The line (pty, timing, faults) lives in Simulator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "card.h"
#include "protocol.h"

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
  // The 14 status bytes of command 0x11.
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

  // Each returns the body (status, command code, payload).
  Bytes run(std::uint8_t code, std::uint8_t length, const std::uint8_t* d);
  Bytes answer(std::uint8_t status, const Bytes& payload = {}) const;

  bool reachable() const { return in_field_ && field_on_; }
  std::uint8_t request(std::uint8_t mode);
  std::uint8_t select(std::uint32_t serial);
  void halt();
  void drop_to_idle();
  void lose_auth();
  std::uint8_t authenticate(KeyType key, int sector, const Key& k);
  std::uint8_t authenticate_from_store(KeyType key, int key_sector, int sector);
  // request, serial check and select in one, for the combined commands.
  std::uint8_t take_up(std::uint8_t request_mode, std::uint32_t serial);
  // Whether the current authentication grants `op` on `block`.
  std::uint8_t allowed(int block, Op op) const;
  std::uint8_t read_block(int block, std::uint8_t* out) const;
  std::uint8_t write_block(int block, const std::uint8_t* data);
  std::uint8_t read_value(int block, Op op, std::int32_t& value, std::uint8_t& address) const;
  std::uint8_t change_value(int block, Op op, std::int64_t delta);
  std::uint8_t transfer(int block);
  std::uint8_t restore(int block);
  std::uint8_t change_trailer(int sector, const Key* key_a, const Condition* groups,
                              const Key* key_b);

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
