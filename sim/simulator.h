// The reader simulator: a virtual reader and card on a pseudo-terminal.
// The reader plays on the master side in a thread of its own; the library
// (or any program) opens the slave path like a serial port.
//
// Every public method may be called from any thread while the reader
// thread runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/card.h"
#include "sim/faults.h"

namespace velkar::sim {

struct Options {
  int baud = 9600;                        // rate the reader listens at when it starts
  bool wire_time = false;                 // each byte takes 10 bit times at the rate in force
  bool trace = false;                     // every frame both ways, hex + decode, to stderr
  bool announce = false;                  // send an unasked frame when a card enters the field
  bool four_k = false;                    // fresh card is a 4 KiB card
  std::uint32_t serial = kDefaultSerial;  // serial number of the fresh card
  bool trace_keys = false;                // the trace shows key bytes (else as **)
  // Where trace lines go when `trace` is on; stderr when empty.
  std::function<void(const std::string&)> trace_sink;
};

// Counters of what the reader saw and did, for tests and the trace.
struct Counters {
  std::uint64_t requests = 0;    // well-formed request frames taken in
  std::uint64_t answers = 0;     // response frames sent to requests
  std::uint64_t garbled = 0;     // frames dropped: bad check byte, bad length byte, cut short
  std::uint64_t unreadable = 0;  // chunks of bytes that came at a rate other than the reader's
  std::uint64_t unasked = 0;     // unasked frames sent
};

class Simulator {
 public:
  explicit Simulator(Options options = {});
  ~Simulator();  // stops
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens the pty pair and starts the reader thread. False when the pair
  // cannot be opened or the simulator ran before.
  bool start();
  void stop();                     // idempotent
  std::string slave_path() const;  // e.g. /dev/pts/5; empty before start

  // 1024 or 4096 bytes in block order; that card is put in the field.
  bool load_image(const std::vector<std::uint8_t>& image);
  std::vector<std::uint8_t> image() const;  // the card's memory now
  void insert_card();
  void remove_card();
  bool card_in_field() const;
  std::uint32_t card_serial() const;  // as the library returns it (first wire byte = bits 0-7)
  void set_card_serial(std::uint32_t serial);

  // One frame around this body (at most 39 bytes), sent unasked. It is
  // lost, as on a real line, when nobody holds the port open or the port
  // is at another rate than the reader.
  void send_unasked(const std::vector<std::uint8_t>& body);

  int baud() const;  // rate the reader listens at now

  // Fault injection. `code` is a command code, or kEveryCommand; `times`
  // how many requests the fault hits (-1: all of them). Faults given for a
  // code win over the random ones.
  void inject(int code, Fault fault, int times = -1);
  // Each request is hit with `percent` % chance by one of `kinds` (every
  // kind but hang-up when empty), drawn from a generator seeded with `seed`.
  void inject_random(std::uint32_t seed, int percent, std::vector<FaultKind> kinds = {});
  void clear_faults();
  bool hung_up() const;  // a hang-up fault closed the line

  // What the reader shows and holds, for tests.
  std::string display_text() const;
  std::uint16_t last_beep() const;
  Counters counters() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkar::sim
