// The Telnet codec, held to what the network port relies on:
//  - any bytes: the scan's counts are consistent, its answers are refusals
//    of options not ours, what it leaves unconsumed is a short sequence
//    begun at the end, and scanning the stream in pieces (each piece after
//    the tail the scan before left) gives exactly what scanning it whole
//    gives;
//  - escaped data scans back to exactly that data, whole or in pieces, and
//    a send cut short counts the source bytes that went out whole;
//  - well-formed Telnet (escaped data among negotiations, two-byte
//    commands, sub-negotiations, our greeting and port commands) scans to
//    exactly its data, its answers and its flags, whole and cut anywhere.
//
// Input: a mode byte, a byte that sets how the stream is cut, then the
// stream (any bytes), the data (escape), or the program of the well-formed
// stream.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/telnet_stream.h"
#include "port/telnet.h"

namespace {

using velkar::fuzz::Bytes;
using velkar::fuzz::Input;
using velkar::fuzz::ours;
using velkar::fuzz::Taken;
using velkar::fuzz::well_formed;
namespace tn = velkar::telnet;

void check_scan(const tn::Scan& s, const std::uint8_t* in, std::size_t n) {
  REQUIRE(s.consumed <= n);
  REQUIRE(s.incomplete == (s.consumed < n));
  REQUIRE(s.data <= s.consumed);
  REQUIRE(s.reply_len % 3 == 0 && s.reply_len <= tn::kMaxReplies);
  for (std::size_t i = 0; i < s.reply_len; i += 3) {
    REQUIRE(s.reply[i] == tn::kIac);
    REQUIRE(s.reply[i + 1] == tn::kWont || s.reply[i + 1] == tn::kDont);
    REQUIRE(!ours(s.reply[i + 2]));
  }
  // What waits for more is one sequence begun: an IAC, and never more than
  // a sub-negotiation's bound (the port keeps room for that much).
  if (s.incomplete) {
    REQUIRE(in[s.consumed] == tn::kIac);
    REQUIRE(n - s.consumed <= tn::kMaxSubnegotiation + 2);
  }
}

void add(Taken& t, const tn::Scan& s, const std::uint8_t* data) {
  t.data.insert(t.data.end(), data, data + s.data);
  t.replies.insert(t.replies.end(), s.reply, s.reply + s.reply_len);
  t.com_port_on = t.com_port_on || s.com_port_on;
  t.com_port_off = t.com_port_off || s.com_port_off;
  t.purged = t.purged || s.purged;
}

Taken scan_whole(const Bytes& wire) {
  Bytes out(wire.size() + 1);
  const tn::Scan s = tn::scan(wire.data(), wire.size(), out.data());
  check_scan(s, wire.data(), wire.size());
  Taken t;
  add(t, s, out.data());
  t.tail.assign(wire.begin() + static_cast<std::ptrdiff_t>(s.consumed), wire.end());
  return t;
}

// Pieces of 1 to `longest` bytes, their lengths from a generator of their
// own so that the cuts do not follow the stream's bytes.
Taken scan_pieces(const Bytes& wire, unsigned longest, std::uint32_t seed) {
  Taken t;
  Bytes buffer;
  std::uint32_t x = seed | 1u;
  for (std::size_t at = 0; at < wire.size();) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    std::size_t len = 1 + x % longest;
    if (len > wire.size() - at) len = wire.size() - at;
    buffer.insert(buffer.end(), wire.begin() + static_cast<std::ptrdiff_t>(at),
                  wire.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
    Bytes out(buffer.size() + 1);
    const tn::Scan s = tn::scan(buffer.data(), buffer.size(), out.data());
    check_scan(s, buffer.data(), buffer.size());
    add(t, s, out.data());
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(s.consumed));
  }
  t.tail = buffer;
  return t;
}

void require_same(const Taken& a, const Taken& b, bool compare_replies) {
  REQUIRE(a.data == b.data);
  REQUIRE(a.tail == b.tail);
  REQUIRE(a.com_port_on == b.com_port_on);
  REQUIRE(a.com_port_off == b.com_port_off);
  REQUIRE(a.purged == b.purged);
  if (compare_replies) REQUIRE(a.replies == b.replies);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const unsigned mode = in.below(3);
  const unsigned longest = 1 + in.byte();
  const std::uint32_t seed = static_cast<std::uint32_t>(size) * 2654435761u ^ longest;
  switch (mode) {
    case 0: {  // any bytes
      const std::string rest = in.rest();
      const Bytes wire(rest.begin(), rest.end());
      const Taken whole = scan_whole(wire);
      require_same(scan_pieces(wire, longest, seed), whole, whole.replies.size() < tn::kMaxReplies);
      break;
    }
    case 1: {  // escaped data
      const std::string rest = in.rest();
      const Bytes plain(rest.begin(), rest.end());
      Bytes wire(2 * plain.size() + 1);
      wire.resize(tn::escape(plain.data(), plain.size(), wire.data()));
      std::size_t ffs = 0;
      for (const std::uint8_t b : plain) ffs += b == tn::kIac;
      REQUIRE(wire.size() == plain.size() + ffs);
      // A send cut short after any byte of the escaped form: the source
      // bytes that went out whole are exactly those whose escaped form fits.
      const std::size_t sent = (static_cast<std::size_t>(longest) * 7919u) % (wire.size() + 1);
      const std::size_t whole = tn::source_bytes(plain.data(), plain.size(), sent);
      REQUIRE(whole <= plain.size());
      std::size_t fits = 0;
      for (std::size_t i = 0; i < whole; ++i) fits += plain[i] == tn::kIac ? 2 : 1;
      REQUIRE(fits <= sent);
      REQUIRE(whole == plain.size() || fits + (plain[whole] == tn::kIac ? 2 : 1) > sent);
      Taken expected;
      expected.data = plain;
      require_same(scan_whole(wire), expected, true);
      require_same(scan_pieces(wire, longest, seed), expected, true);
      break;
    }
    default: {  // well-formed Telnet
      Bytes wire;
      const Taken expected = well_formed(in, wire);
      const bool replies_fit = expected.replies.size() < tn::kMaxReplies;
      require_same(scan_whole(wire), expected, replies_fit);
      require_same(scan_pieces(wire, longest, seed), expected, replies_fit);
      break;
    }
  }
  return 0;
}
