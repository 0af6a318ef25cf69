#include "port/port_net.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "port/net_socket.h"
#include "port/note.h"
#include "port/port.h"
#include "port/telnet.h"

namespace velkar::port::net {

using namespace velkar::sock;

namespace {

constexpr int kNetBit = 1 << 30;
constexpr int kTelnetBit = 1 << 29;   // the server speaks Telnet
constexpr int kComPortBit = 1 << 28;  // ... and does the COM port option
constexpr int kSocketMask = kComPortBit - 1;

constexpr unsigned kConnectMs = 3000;
// How long the server may take to say whether it does the COM port option.
constexpr unsigned kNegotiationMs = 1000;
// The opening after the connect: negotiation, line settings and the first
// purge, in all.
constexpr unsigned kOpeningMs = kNegotiationMs + 250;
constexpr unsigned kMaxReadTimeoutMs = 60000;
// A purge ends after half the read time-out within these bounds, however
// much the server keeps sending: long enough for a server's confirmation
// to come back, short enough that a flood costs a command little.
constexpr unsigned kMinPurgeMs = 50;
constexpr unsigned kMaxPurgeMs = 1000;
// Negotiation answers wait while this much of what we sent has not been
// taken: a server that floods requests and reads none of our answers must
// not fill the socket's queue, or the next request could not go out.
constexpr std::size_t kMaxUnsentAnswers = 4096;

using Clock = std::chrono::steady_clock;

// The end of one operation of the port, fixed at its start: every wait
// inside it is given what is left, so nothing the server does can make the
// operation outlast it.
class Deadline {
 public:
  explicit Deadline(unsigned ms) : end_(Clock::now() + std::chrono::milliseconds(ms)) {}
  Deadline(const Deadline& outer, unsigned ms) : Deadline(ms) {
    if (outer.end_ < end_) end_ = outer.end_;
  }
  // Milliseconds left, rounded up; 0 once it has passed.
  unsigned left() const {
    const auto now = Clock::now();
    if (now >= end_) return 0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(end_ - now).count();
    return static_cast<unsigned>((us + 999) / 1000);
  }
  bool passed() const { return Clock::now() >= end_; }

 private:
  Clock::time_point end_;
};

constexpr char kRfc2217[] = "rfc2217://";
constexpr char kSocket[] = "socket://";

bool starts_with(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

int socket_of(int handle) { return handle & kSocketMask; }
bool telnet(int handle) { return (handle & kTelnetBit) != 0; }
bool com_port(int handle) { return (handle & kComPortBit) != 0; }

struct Address {
  char host[256];
  char service[8];
  unsigned read_ms = kReadTimeoutMs;
};

// Decimal digits only, within `limit`.
bool number(const char* s, std::size_t n, unsigned limit, unsigned& out) {
  if (n == 0 || n > 6) return false;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  if (v == 0 || v > limit) return false;
  out = v;
  return true;
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == ':' || c == '%';
}

// HOST:PORT[?timeout=MS] after the scheme. Anything else is refused, so a
// typing error never reaches a host the user did not mean.
bool parse(const char* rest, Address& a) {
  const char* host = rest;
  const char* host_end;
  const char* p;
  if (*rest == '[') {
    host = rest + 1;
    host_end = std::strchr(host, ']');
    if (host_end == nullptr || host_end[1] != ':') return false;
    p = host_end + 2;
  } else {
    host_end = std::strchr(rest, ':');
    if (host_end == nullptr) return false;
    p = host_end + 1;
  }
  const std::size_t host_len = static_cast<std::size_t>(host_end - host);
  if (host_len == 0 || host_len >= sizeof a.host) return false;
  for (std::size_t i = 0; i < host_len; ++i) {
    if (!host_char(host[i]) || (host[i] == ':' && *rest != '[')) return false;
  }
  std::memcpy(a.host, host, host_len);
  a.host[host_len] = '\0';

  const char* query = std::strchr(p, '?');
  const std::size_t port_len =
      query != nullptr ? static_cast<std::size_t>(query - p) : std::strlen(p);
  unsigned port = 0;
  if (!number(p, port_len, 65535, port)) return false;
  std::memcpy(a.service, p, port_len);
  a.service[port_len] = '\0';
  if (query == nullptr) return true;
  constexpr char kTimeout[] = "timeout=";
  if (!starts_with(query + 1, kTimeout)) return false;
  const char* v = query + 1 + std::strlen(kTimeout);
  return number(v, std::strlen(v), kMaxReadTimeoutMs, a.read_ms);
}

void send_port_command(int s, std::uint8_t command, const std::uint8_t* value, std::size_t n,
                       const Deadline& d) {
  std::uint8_t out[4 + 2 * 4 + 2];
  send_all(s, out, telnet::port_command(command, value, n, out), d.left());
}

void send_rate(int s, int rate, const Deadline& d) {
  const auto r = static_cast<std::uint32_t>(rate);
  const std::uint8_t be[] = {static_cast<std::uint8_t>(r >> 24), static_cast<std::uint8_t>(r >> 16),
                             static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r)};
  send_port_command(s, telnet::kSetBaudrate, be, sizeof be, d);
}

// Negotiation answers go out only while the server takes what we send, and
// never wait for room: one that does not read them has no use for them.
void answer(int s, const telnet::Scan& scan) {
  if (scan.reply_len != 0 && unsent(s) < kMaxUnsentAnswers)
    send_all(s, scan.reply, scan.reply_len, 0);
}

// Raw bytes in, the server's stream taken apart. The first receive waits
// at most `first_wait` ms. A sequence cut by the end of what came is
// completed a byte at a time (a server sends its sequences whole), but
// never past `d`: one still open then is dropped, and the data before it
// stands. Negotiation is answered on the spot.
struct Received {
  telnet::Scan scan;
  long got;  // as receive(): > 0 bytes, 0 gone, -1 time-out
};

Received take(int s, std::uint8_t* raw, std::size_t cap, std::size_t first, std::uint8_t* data,
              unsigned first_wait, const Deadline& d) {
  Received r{};
  r.got = receive(s, raw, first, first_wait);
  if (r.got <= 0) return r;
  std::size_t have = static_cast<std::size_t>(r.got);
  for (;;) {
    r.scan = telnet::scan(raw, have, data);
    if (!r.scan.incomplete || have == cap) break;
    if (receive(s, raw + have, 1, d.left()) <= 0) break;
    ++have;
  }
  answer(s, r.scan);
  return r;
}

// Room for a whole sub-negotiation behind the bytes asked for.
constexpr std::size_t kRaw = 64 + telnet::kMaxSubnegotiation + 4;
// What a purge takes off the line at a time: it keeps nothing, so it reads
// in large parts.
constexpr std::size_t kPurgeRaw = 2048;

enum class Negotiated { kComPort, kRefused, kSilent, kGone };

// Waits for the server's word on the COM port option; what else comes
// before the session starts is nobody's answer. A server that says
// nothing (or only other things) within kNegotiationMs is a plain Telnet
// server, as is one that refuses the option.
Negotiated negotiate(int s, const Deadline& opening) {
  std::uint8_t out[16];
  send_all(s, out, telnet::greeting(out), opening.left());
  std::uint8_t raw[kRaw];
  std::uint8_t data[kRaw];
  const Deadline d(opening, kNegotiationMs);
  do {
    const Received r = take(s, raw, sizeof raw, 64, data, d.left(), d);
    if (r.got == 0) return Negotiated::kGone;
    if (r.got > 0 && r.scan.com_port_on) return Negotiated::kComPort;
    if (r.got > 0 && r.scan.com_port_off) return Negotiated::kRefused;
  } while (!d.passed());
  return Negotiated::kSilent;
}

// What the negotiation came to, for the trace.
void note_negotiated(int handle, Negotiated n, int baud) {
  if (!noting()) return;
  switch (n) {
    case Negotiated::kComPort: {
      note(handle, "COM-PORT agreed");
      char text[64];
      if (baud > 0) {
        std::snprintf(text, sizeof text, "line set to %d baud 8N1, no flow control", baud);
      } else {
        std::snprintf(text, sizeof text, "line set to 8N1, no flow control, rate kept");
      }
      note(handle, text);
      return;
    }
    case Negotiated::kRefused: note(handle, "COM-PORT refused: a plain Telnet line"); return;
    case Negotiated::kSilent: note(handle, "no answer on COM-PORT: a plain Telnet line"); return;
    case Negotiated::kGone: note(handle, "server closed the connection while negotiating"); return;
  }
}

void set_line(int s, int baud, const Deadline& d) {
  if (baud > 0) send_rate(s, baud, d);
  const std::uint8_t eight = 8;
  send_port_command(s, telnet::kSetDatasize, &eight, 1, d);
  const std::uint8_t none = telnet::kParityNone;
  send_port_command(s, telnet::kSetParity, &none, 1, d);
  const std::uint8_t one = telnet::kStopsizeOne;
  send_port_command(s, telnet::kSetStopsize, &one, 1, d);
  const std::uint8_t no_flow = telnet::kControlNoFlow;
  send_port_command(s, telnet::kSetControl, &no_flow, 1, d);
}

unsigned read_ms_of(int s) {
  const unsigned ms = read_timeout(s);
  return ms != 0 ? ms : kReadTimeoutMs;
}

unsigned purge_ms(unsigned read_ms) {
  const unsigned half = read_ms / 2;
  return half < kMinPurgeMs ? kMinPurgeMs : half > kMaxPurgeMs ? kMaxPurgeMs : half;
}

// Discards what the far end sent so far: waits at most `ms` for the
// server's confirmation, and where there is none to wait for, takes what
// has come for at most half of that. False when the connection turned out
// to be gone.
bool purge(int handle, unsigned ms) {
  const int s = socket_of(handle);
  const Deadline d(com_port(handle) ? ms : ms / 2);
  std::uint8_t raw[kPurgeRaw + telnet::kMaxSubnegotiation + 4];
  if (!telnet(handle)) {
    // Raw data, whatever its bytes: what has come so far; bytes still on
    // their way cannot be told apart.
    for (;;) {
      const long got = receive(s, raw, sizeof raw, 0);
      if (got == 0) return false;
      if (got < 0 || d.passed()) return true;
    }
  }
  std::uint8_t data[sizeof raw];
  if (!com_port(handle)) {
    for (;;) {
      const long got = take(s, raw, sizeof raw, kPurgeRaw, data, 0, d).got;
      if (got == 0) return false;
      if (got < 0 || d.passed()) return true;
    }
  }
  // The server empties its buffers and confirms. Whatever comes before the
  // confirmation was sent before the purge.
  const std::uint8_t both = telnet::kPurgeBoth;
  send_port_command(s, telnet::kPurgeData, &both, 1, d);
  do {
    const Received r = take(s, raw, sizeof raw, kPurgeRaw, data, d.left(), d);
    if (r.got == 0) return false;
    if (r.scan.purged) {
      note(handle, "purge confirmed");
      return true;
    }
    if (r.got < 0) break;
  } while (!d.passed());
  note(handle, "purge not confirmed");
  return true;
}

}  // namespace

bool is_url(const char* name) { return starts_with(name, kRfc2217) || starts_with(name, kSocket); }

bool owns(int handle) { return handle >= 0 && (handle & kNetBit) != 0; }

int open(const char* url, int baud, OpenFailure* why) {
  const bool rfc2217 = starts_with(url, kRfc2217);
  Address a;
  if (!parse(url + std::strlen(rfc2217 ? kRfc2217 : kSocket), a)) {
    fail_open(why, OpenError::kBadName,
              rfc2217 ? "expected rfc2217://HOST:PORT[?timeout=MS]"
                      : "expected socket://HOST:PORT[?timeout=MS]");
    return kInvalidHandle;
  }
  const int s = connect_tcp(a.host, a.service, kConnectMs);
  if (s < 0) {
    fail_open(why, OpenError::kOther, "the server refused the connection or could not be reached");
    return kInvalidHandle;
  }
  if (s > kSocketMask) {
    close_socket(s);
    fail_open(why, OpenError::kOther, "too many sockets open");
    return kInvalidHandle;
  }
  set_read_timeout(s, a.read_ms);
  // The opening waits on the server as a serial line would, so a long
  // ?timeout= for the reader does not stretch it.
  const Deadline opening(kOpeningMs);
  int handle = s | kNetBit;
  bool gone = false;
  if (rfc2217) {
    handle |= kTelnetBit;
    const Negotiated n = negotiate(s, opening);
    gone = n == Negotiated::kGone;
    if (n == Negotiated::kComPort) {
      handle |= kComPortBit;
      set_line(s, baud, opening);
    }
    note_negotiated(gone ? kInvalidHandle : handle, n, baud);
  }
  // A server that closes the connection while it opens turns us away (a
  // port another client holds, one it is still closing): no port, as a
  // local port already open is none.
  const unsigned read_ms = a.read_ms < kReadTimeoutMs ? a.read_ms : kReadTimeoutMs;
  const unsigned left = opening.left();
  if (gone || !purge(handle, left < purge_ms(read_ms) ? left : purge_ms(read_ms))) {
    close_socket(s);
    fail_open(why, OpenError::kOther,
              "the server closed the connection (another client may hold its port)");
    return kInvalidHandle;
  }
  return handle;
}

void set_line_rate(int handle, int rate) {
  // The server applies commands in the order of the stream, so what is
  // written after this goes out at the new rate; its answer is taken off
  // the line by later reads.
  if (com_port(handle) && rate > 0) send_rate(socket_of(handle), rate, Deadline(kWriteTimeoutMs));
}

void purge_port(int handle) { purge(handle, purge_ms(read_ms_of(socket_of(handle)))); }

std::size_t read_some(int handle, std::uint8_t* dst, std::size_t max) {
  const int s = socket_of(handle);
  if (!telnet(handle)) {
    long r = receive(s, dst, max, 0);
    if (r < 0) r = receive(s, dst, max, read_ms_of(s));
    return r > 0 ? static_cast<std::size_t>(r) : 0;
  }
  // Asking for no more raw bytes than data bytes wanted never takes data
  // past `max`, except where completing a sequence turns it into noise: a
  // sub-negotiation with no end in sight gives back the bytes after its
  // start as data, up to its bound. Those are noise, and what does not fit
  // is dropped with it. Telnet commands that bring no data do not make the
  // read wait longer than a silent line would.
  std::uint8_t raw[kRaw];
  std::uint8_t data[kRaw];
  if (max > 64) max = 64;
  const Deadline d(read_ms_of(s));
  for (;;) {
    const Received r = take(s, raw, sizeof raw, max, data, d.left(), d);
    if (r.got <= 0) return 0;
    if (r.scan.data != 0) {
      const std::size_t n = r.scan.data < max ? r.scan.data : max;
      std::memcpy(dst, data, n);
      return n;
    }
    if (d.passed()) return 0;
  }
}

std::size_t write_bytes(int handle, const std::uint8_t* src, std::size_t n) {
  const int s = socket_of(handle);
  const Deadline d(kWriteTimeoutMs);
  if (!telnet(handle)) return send_all(s, src, n, d.left());
  std::size_t done = 0;
  while (done < n) {
    std::uint8_t out[2 * 32];
    const std::size_t part = n - done < 32 ? n - done : 32;
    const std::size_t len = telnet::escape(src + done, part, out);
    const std::size_t sent = send_all(s, out, len, d.left());
    if (sent == len) {
      done += part;
      continue;
    }
    done += telnet::source_bytes(src + done, part, sent);
    break;
  }
  return done;
}

void drain_port(int handle) { wait_sent(socket_of(handle), kWriteTimeoutMs); }

void close_port(int handle) { close_socket(socket_of(handle)); }

namespace {
// Every read and write waits on its own deadline: nothing to set.
void set_timeouts(int) {}
}  // namespace

const Backend kBackend = {is_url,       owns,          open,       nullptr,
                          set_timeouts, set_line_rate, purge_port, read_some,
                          write_bytes,  drain_port,    close_port};

}  // namespace velkar::port::net
