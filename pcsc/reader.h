// One velkar reader as a PC/SC reader with one slot: the connection to it
// (kept, and made again when the reader comes back), the card in its
// field with the driver's view of that card's session (taken up, which
// sector is authenticated), the volatile key slots, and the reader's own
// features. It speaks to the reader only through the library's exported
// functions. Not thread-safe: the caller serialises the calls for one
// reader; different readers are independent.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "pcsc/apdu.h"

namespace velkar::pcsc {

// Control codes of the reader's features, in the SCARD_CTL_CODE form that
// pcsc-lite gives drivers (0x42000000 + code).
constexpr std::uint32_t ctl_code(std::uint32_t code) { return 0x42000000u + code; }
constexpr std::uint32_t kCtlGetFeatureRequest = ctl_code(3400);  // the PC/SC part 10 list: empty
constexpr std::uint32_t kCtlBeep = ctl_code(3500);
constexpr std::uint32_t kCtlDisplay = ctl_code(3501);
constexpr std::uint32_t kCtlStatus = ctl_code(3502);

// The line rate the driver starts the reader at.
constexpr int kLineRate = 19200;

enum class Outcome {
  Ok,
  NoCard,        // no card answers
  ReaderDown,    // the reader does not answer or cannot be opened
  NotSupported,  // an unknown control code
  BadRequest,    // a control request of the wrong form
  TooSmall,      // the caller's buffer cannot hold the answer
  Failed,        // the reader refused a control request
};

enum class Presence { Present, Absent, ReaderDown };

class Reader {
 public:
  // A reader named as the library's rf_init_device takes it (a path, a
  // network address, usb:..., auto), or by the library's port index.
  explicit Reader(std::string device);
  explicit Reader(int port_index);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Opens the line and starts the reader; true when it answers.
  bool connect();
  void disconnect();
  bool connected() const { return handle_ >= 0; }

  // Whether a card is in the field, without disturbing a card in use: a
  // card taken up keeps its selection and its authentication. A card that
  // left the field and came back between two polls is reported absent
  // once, since its session is gone. A reader that went away is tried
  // again on each poll.
  Presence presence();

  // Takes up the card (also a halted one) and builds its ATR.
  Outcome power_up();
  // Halts the card; its session ends.
  void power_down();
  bool powered() const { return powered_; }
  const Bytes& atr() const { return atr_; }

  // One command APDU to the card; `response` receives data and status
  // word. ReaderDown when the reader stopped answering.
  Outcome transmit(const std::uint8_t* apdu, std::size_t length, Bytes& response);

  // One of the kCtl* features. `response` receives what it answers.
  Outcome control(std::uint32_t code, const std::uint8_t* in, std::size_t in_length,
                  std::size_t out_capacity, Bytes& response);

 private:
  struct KeySlot {
    bool loaded = false;
    std::array<std::uint8_t, 6> key{};
  };

  bool take_up(std::uint32_t& serial, std::uint8_t& select_answer);
  std::uint16_t run(const Command& c, Bytes& data);
  std::uint16_t authenticate(const Command& c);
  std::uint16_t update(const Command& c);
  std::uint16_t value(const Command& c);
  bool authenticated_for(std::uint8_t block) const;
  int note(int result);  // a library result; notes a reader that did not answer
  void forget_session();
  void wipe_keys();

  std::string device_;
  int port_index_ = -1;
  int handle_ = -1;
  bool down_ = false;  // the last exchange got no answer at all

  bool powered_ = false;
  bool lost_ = false;  // the card in use did not come back after a refused key
  Presence last_ = Presence::Absent;
  std::uint32_t serial_ = 0;
  Geometry geometry_;
  Bytes atr_;
  int auth_sector_ = -1;  // -1: none

  std::array<KeySlot, kKeySlots> keys_{};
};

}  // namespace velkar::pcsc
