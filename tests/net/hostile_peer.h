// A TCP server on 127.0.0.1 that misbehaves in one named way, for holding
// the network port to its bounds: floods, drips, half Telnet sequences,
// 0xFF not doubled, a peer that does not read, a reset in the middle of a
// frame, an 8 MB burst, answers meant for another command, duplicates.
// With `telnet` on it does the least of the COM port option (it agrees to
// it and confirms port commands) unless its mode says otherwise; off, it
// is a raw socket and Telnet bytes are only bytes. It serves one client at
// a time: a new connection ends the one before.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "tests/net/loopback.h"

namespace velkar::nettest {

enum class Hostile {
  kNopFlood,          // IAC NOP without end from the start, as fast as the client takes it
  kNegotiationFlood,  // DO and WILL of options nobody wants without end; reads nothing
  kDrippedSub,        // each answer a sub-negotiation that never ends, a byte every 100 ms
  kUndoubledFf,       // answers whose 0xFF bytes are not doubled
  kDeaf,              // says nothing and reads nothing
  kHalfSequences,     // answers followed by half Telnet sequences
  kResetMidFrame,     // half an answer, then a reset (SO_LINGER 0)
  kBurst,             // the first answer of a connection behind 8 MB of bytes
  kWrongAnswer,       // answers shaped for another command
  kDuplicate,         // every answer twice
  kCloseAtOnce,       // accepts and closes
  kTelnetLookalike,   // on connecting, FF FA 2C and then a byte every 100 ms without end
};

const char* name_of(Hostile mode);

class HostilePeer : public LoopbackServer {
 public:
  using Bytes = std::vector<std::uint8_t>;

  HostilePeer() = default;
  ~HostilePeer() override;

  bool start(Hostile mode, bool telnet);
  int requests() const { return requests_.load(); }

  // The status frame it answers with when it answers well: its payload
  // (the 14 bytes from body position 2) holds an 0xFF.
  static Bytes good_answer();

 private:
  void serve(int conn) override;

  Hostile mode_ = Hostile::kDeaf;
  std::atomic<int> requests_{0};
};

}  // namespace velkar::nettest
