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
#include "transport/telnet.h"

namespace {

using velkar::fuzz::Input;
using Bytes = std::vector<std::uint8_t>;
namespace tn = velkar::telnet;

bool ours(std::uint8_t option) {
  return option == tn::kBinary || option == tn::kSuppressGoAhead || option == tn::kComPort;
}

// What the port gathers from a stream: its data, the answers to send, the
// flags, and the sequence it ends inside of.
struct Taken {
  Bytes data;
  Bytes replies;
  bool com_port_on = false;
  bool com_port_off = false;
  bool purged = false;
  Bytes tail;
};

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

void escaped(Bytes& wire, std::uint8_t b) {
  wire.push_back(b);
  if (b == tn::kIac) wire.push_back(tn::kIac);
}

// A well-formed stream from the program in `in`, and what scanning it must
// give.
Taken well_formed(Input& in, Bytes& wire) {
  Taken t;
  while (!in.empty()) {
    switch (in.below(7)) {
      case 0:
      case 1: {  // data, 0xFF doubled
        const std::uint8_t b = in.byte();
        escaped(wire, b);
        t.data.push_back(b);
        break;
      }
      case 2: {  // the server negotiates an option
        const std::uint8_t verb = static_cast<std::uint8_t>(tn::kWill + in.below(4));
        const std::uint8_t option = in.byte();
        wire.insert(wire.end(), {tn::kIac, verb, option});
        if (option == tn::kComPort && verb == tn::kDo) t.com_port_on = true;
        if (option == tn::kComPort && verb == tn::kDont) t.com_port_off = true;
        if (!ours(option) && verb == tn::kDo)
          t.replies.insert(t.replies.end(), {tn::kIac, tn::kWont, option});
        if (!ours(option) && verb == tn::kWill)
          t.replies.insert(t.replies.end(), {tn::kIac, tn::kDont, option});
        break;
      }
      case 3:  // a two-byte command: NOP, data mark, break, ... go-ahead
        wire.insert(wire.end(), {tn::kIac, static_cast<std::uint8_t>(241 + in.below(9))});
        break;
      case 4: {  // a sub-negotiation within the bound, its content escaped
        const std::uint8_t option = in.byte();
        Bytes body;
        escaped(body, option);
        const unsigned n = in.below(40);
        std::uint8_t first = 0;
        for (unsigned i = 0; i < n; ++i) {
          const std::uint8_t b = in.byte();
          if (i == 0) first = b;
          escaped(body, b);
        }
        if (body.size() > tn::kMaxSubnegotiation - 2) body.resize(tn::kMaxSubnegotiation - 2);
        // A cut may have split a doubled 0xFF: drop its first half too.
        std::size_t ffs = 0;
        while (ffs < body.size() && body[body.size() - 1 - ffs] == tn::kIac) ++ffs;
        if (ffs % 2 != 0) body.pop_back();
        wire.insert(wire.end(), {tn::kIac, tn::kSb});
        wire.insert(wire.end(), body.begin(), body.end());
        wire.insert(wire.end(), {tn::kIac, tn::kSe});
        if (option == tn::kComPort && n > 0 && first == tn::kPurgeData + tn::kServerOffset &&
            body.size() >= 2)
          t.purged = true;
        break;
      }
      case 5: {  // a port command as we send them, or the server's answer (code + 100)
        const std::uint8_t command = static_cast<std::uint8_t>(
            in.below(tn::kPurgeData + 1) + (in.below(2) ? tn::kServerOffset : 0));
        std::uint8_t value[4];
        const std::size_t n = in.below(5);
        for (std::size_t i = 0; i < n; ++i) value[i] = in.byte();
        std::uint8_t out[4 + 2 * 4 + 2];
        const std::size_t len = tn::port_command(command, value, n, out);
        REQUIRE(len >= 6 + n && len <= 6 + 2 * n);
        wire.insert(wire.end(), out, out + len);
        if (command == tn::kPurgeData + tn::kServerOffset) t.purged = true;
        break;
      }
      case 6: {  // our own greeting: options of ours only, so no answer
        std::uint8_t out[16];
        const std::size_t len = tn::greeting(out);
        REQUIRE(len <= sizeof out);
        wire.insert(wire.end(), out, out + len);
        break;
      }
    }
  }
  return t;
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
