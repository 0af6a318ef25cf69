// Well-formed Telnet as a server may send it, made from a fuzz input, and
// what taking it apart must give: shared by the codec's fuzzer and the
// network port's.
#pragma once

#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "port/telnet.h"

namespace velkar::fuzz {

using Bytes = std::vector<std::uint8_t>;
namespace tn = velkar::telnet;

inline bool ours(std::uint8_t option) {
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

inline void escaped(Bytes& wire, std::uint8_t b) {
  wire.push_back(b);
  if (b == tn::kIac) wire.push_back(tn::kIac);
}

// A well-formed stream from the program in `in`, and what scanning it must
// give.
inline Taken well_formed(Input& in, Bytes& wire) {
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

}  // namespace velkar::fuzz
