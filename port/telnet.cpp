#include "port/telnet.h"

namespace velkar::telnet {

namespace {

bool ours(std::uint8_t option) {
  return option == kBinary || option == kSuppressGoAhead || option == kComPort;
}

void answer(Scan& s, std::uint8_t verb, std::uint8_t option) {
  if (s.reply_len + 3 > sizeof s.reply) return;
  s.reply[s.reply_len++] = kIac;
  s.reply[s.reply_len++] = verb;
  s.reply[s.reply_len++] = option;
}

void negotiation(Scan& s, std::uint8_t verb, std::uint8_t option) {
  if (option == kComPort && verb == kDo) s.com_port_on = true;
  if (option == kComPort && verb == kDont) s.com_port_off = true;
  // A request for an option of ours answers what we asked for at the
  // start; any other is refused. Refusals need no answer.
  if (ours(option)) return;
  if (verb == kDo) answer(s, kWont, option);
  if (verb == kWill) answer(s, kDont, option);
}

// A whole sub-negotiation's content (option, command, value). Only the
// server's confirmation of a purge matters here; the rest (its answers to
// the line settings, line and modem state notices) is taken off the line.
void subnegotiation(Scan& s, const std::uint8_t* body, std::size_t n) {
  if (n >= 2 && body[0] == kComPort && body[1] == kPurgeData + kServerOffset) s.purged = true;
}

}  // namespace

std::size_t escape(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  std::size_t o = 0;
  for (std::size_t i = 0; i < n; ++i) {
    out[o++] = in[i];
    if (in[i] == kIac) out[o++] = kIac;
  }
  return o;
}

std::size_t source_bytes(const std::uint8_t* in, std::size_t n, std::size_t sent) {
  std::size_t wire = 0;
  std::size_t i = 0;
  for (; i < n; ++i) {
    wire += in[i] == kIac ? 2 : 1;
    if (wire > sent) break;
  }
  return i;
}

std::size_t greeting(std::uint8_t* out) {
  const std::uint8_t bytes[] = {kIac, kWill, kBinary,          kIac, kDo, kBinary,
                                kIac, kWill, kSuppressGoAhead, kIac, kDo, kSuppressGoAhead,
                                kIac, kWill, kComPort};
  for (std::size_t i = 0; i < sizeof bytes; ++i) out[i] = bytes[i];
  return sizeof bytes;
}

std::size_t port_command(std::uint8_t command, const std::uint8_t* value, std::size_t n,
                         std::uint8_t* out) {
  std::size_t o = 0;
  out[o++] = kIac;
  out[o++] = kSb;
  out[o++] = kComPort;
  out[o++] = command;
  o += escape(value, n, out + o);
  out[o++] = kIac;
  out[o++] = kSe;
  return o;
}

Scan scan(const std::uint8_t* in, std::size_t n, std::uint8_t* data_out) {
  Scan s;
  std::size_t i = 0;
  while (i < n) {
    if (in[i] != kIac) {
      data_out[s.data++] = in[i++];
      continue;
    }
    if (i + 1 >= n) break;  // IAC at the end
    const std::uint8_t cmd = in[i + 1];
    if (cmd == kIac) {
      data_out[s.data++] = kIac;
      i += 2;
    } else if (cmd >= kWill && cmd <= kDont) {
      if (i + 2 >= n) break;
      negotiation(s, cmd, in[i + 2]);
      i += 3;
    } else if (cmd == kSb) {
      // Up to IAC SE; IAC IAC inside stands for one 0xFF.
      std::size_t j = i + 2;
      bool closed = false;
      while (j < n && j - i <= kMaxSubnegotiation) {
        if (in[j] == kIac) {
          if (j + 1 >= n) break;
          if (in[j + 1] == kSe) {
            closed = true;
            break;
          }
          j += 2;
          continue;
        }
        ++j;
      }
      if (closed) {
        subnegotiation(s, in + i + 2, j - (i + 2));
        i = j + 2;
      } else if (j - i > kMaxSubnegotiation) {
        i += 2;  // no end in sight: noise
      } else {
        break;  // may still end: wait for more
      }
    } else if (cmd >= kSe) {
      i += 2;  // a two-byte command (NOP, go-ahead, ...): nothing to do
    } else {
      i += 1;  // IAC before a byte that is no command: drop the IAC
    }
  }
  s.consumed = i;
  s.incomplete = i < n;
  return s;
}

}  // namespace velkar::telnet
