#include "transport/port_net.h"

#include <chrono>
#include <cstring>

#include "transport/net_socket.h"
#include "transport/port.h"
#include "transport/telnet.h"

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
constexpr unsigned kMaxReadTimeoutMs = 60000;

// Bounds on work that a server flooding the line could keep going: a purge
// and a read that bring only Telnet commands end after this.
constexpr auto kMaxBusy = std::chrono::milliseconds(kWriteTimeoutMs);

using Clock = std::chrono::steady_clock;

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

void send_port_command(int s, std::uint8_t command, const std::uint8_t* value, std::size_t n) {
  std::uint8_t out[4 + 2 * 4 + 2];
  send_all(s, out, telnet::port_command(command, value, n, out));
}

void send_rate(int s, int rate) {
  const auto r = static_cast<std::uint32_t>(rate);
  const std::uint8_t be[] = {static_cast<std::uint8_t>(r >> 24), static_cast<std::uint8_t>(r >> 16),
                             static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r)};
  send_port_command(s, telnet::kSetBaudrate, be, sizeof be);
}

// Raw bytes in, the server's stream taken apart. A sequence cut by the end
// of what came is completed a byte at a time (a server sends its sequences
// whole, so this waits at most one time-out for a broken one, which is then
// dropped). Negotiation is answered on the spot.
struct Received {
  telnet::Scan scan;
  long got;  // as receive(): > 0 bytes, 0 gone, -1 time-out
};

Received take(int s, std::uint8_t* raw, std::size_t cap, std::size_t first, std::uint8_t* data,
              bool wait) {
  Received r{};
  r.got = wait ? receive(s, raw, first) : receive_now(s, raw, first);
  if (r.got <= 0) return r;
  std::size_t have = static_cast<std::size_t>(r.got);
  for (;;) {
    r.scan = telnet::scan(raw, have, data);
    if (!r.scan.incomplete || have == cap) break;
    if (receive(s, raw + have, 1) <= 0) break;
    ++have;
  }
  if (r.scan.reply_len != 0) send_all(s, r.scan.reply, r.scan.reply_len);
  return r;
}

// Room for a whole sub-negotiation behind the bytes asked for.
constexpr std::size_t kRaw = 64 + telnet::kMaxSubnegotiation + 4;

enum class Negotiated { kComPort, kPlain, kGone };

// Waits for the server's word on the COM port option; what else comes
// before the session starts is nobody's answer.
Negotiated negotiate(int s) {
  std::uint8_t out[16];
  send_all(s, out, telnet::greeting(out));
  std::uint8_t raw[kRaw];
  std::uint8_t data[kRaw];
  const auto deadline = Clock::now() + std::chrono::milliseconds(kNegotiationMs);
  while (Clock::now() < deadline) {
    const Received r = take(s, raw, sizeof raw, 64, data, true);
    if (r.got == 0) return Negotiated::kGone;
    if (r.got > 0 && r.scan.com_port_on) return Negotiated::kComPort;
    if (r.got > 0 && r.scan.com_port_off) return Negotiated::kPlain;
  }
  return Negotiated::kPlain;
}

void set_line(int s, int baud) {
  if (baud > 0) send_rate(s, baud);
  const std::uint8_t eight = 8;
  send_port_command(s, telnet::kSetDatasize, &eight, 1);
  const std::uint8_t none = telnet::kParityNone;
  send_port_command(s, telnet::kSetParity, &none, 1);
  const std::uint8_t one = telnet::kStopsizeOne;
  send_port_command(s, telnet::kSetStopsize, &one, 1);
  const std::uint8_t no_flow = telnet::kControlNoFlow;
  send_port_command(s, telnet::kSetControl, &no_flow, 1);
}

// Discards what the far end sent so far. False when the connection turned
// out to be gone.
bool purge(int handle) {
  const int s = socket_of(handle);
  std::uint8_t raw[kRaw];
  std::uint8_t data[kRaw];
  const auto deadline = Clock::now() + kMaxBusy;
  if (!com_port(handle)) {
    // What has come so far; bytes still on their way cannot be told apart.
    for (;;) {
      const long got = take(s, raw, sizeof raw, 64, data, false).got;
      if (got == 0) return false;
      if (got < 0 || Clock::now() >= deadline) return true;
    }
  }
  // The server empties its buffers and confirms. Whatever comes before the
  // confirmation was sent before the purge.
  const std::uint8_t both = telnet::kPurgeBoth;
  send_port_command(s, telnet::kPurgeData, &both, 1);
  while (Clock::now() < deadline) {
    const Received r = take(s, raw, sizeof raw, 64, data, true);
    if (r.got == 0) return false;
    if (r.got < 0 || r.scan.purged) return true;
  }
  return true;
}

}  // namespace

bool is_url(const char* name) { return starts_with(name, kRfc2217) || starts_with(name, kSocket); }

bool is_net(int handle) { return handle >= 0 && (handle & kNetBit) != 0; }

int open(const char* url, int baud, OpenFailure* why) {
  const bool rfc2217 = starts_with(url, kRfc2217);
  Address a;
  if (!parse(url + std::strlen(rfc2217 ? kRfc2217 : kSocket), a)) {
    fail_open(why, OpenError::kBadName,
              rfc2217 ? "expected rfc2217://HOST:PORT[?timeout=MS]"
                      : "expected socket://HOST:PORT[?timeout=MS]");
    return kInvalidHandle;
  }
  // The opening waits on the server with the serial line's time-out, so a
  // long ?timeout= for the reader does not stretch it.
  const unsigned opening_ms = a.read_ms < kReadTimeoutMs ? a.read_ms : kReadTimeoutMs;
  const int s = connect_tcp(a.host, a.service, kConnectMs, opening_ms, kWriteTimeoutMs);
  if (s < 0) {
    fail_open(why, OpenError::kOther, "the server refused the connection or could not be reached");
    return kInvalidHandle;
  }
  if (s > kSocketMask) {
    close_socket(s);
    fail_open(why, OpenError::kOther, "too many sockets open");
    return kInvalidHandle;
  }
  int handle = s | kNetBit;
  bool gone = false;
  if (rfc2217) {
    handle |= kTelnetBit;
    const Negotiated n = negotiate(s);
    gone = n == Negotiated::kGone;
    if (n == Negotiated::kComPort) {
      handle |= kComPortBit;
      set_line(s, baud);
    }
  }
  // A server that closes the connection while it opens turns us away (a
  // port another client holds, one it is still closing): no port, as a
  // local port already open is none.
  if (gone || !purge(handle)) {
    close_socket(s);
    fail_open(why, OpenError::kOther,
              "the server closed the connection (another client may hold its port)");
    return kInvalidHandle;
  }
  if (a.read_ms != opening_ms) set_receive_timeout(s, a.read_ms);
  return handle;
}

void set_line_rate(int handle, int rate) {
  // The server applies commands in the order of the stream, so what is
  // written after this goes out at the new rate; its answer is taken off
  // the line by later reads.
  if (com_port(handle) && rate > 0) send_rate(socket_of(handle), rate);
}

void purge_port(int handle) { purge(handle); }

std::size_t read_some(int handle, std::uint8_t* dst, std::size_t max) {
  const int s = socket_of(handle);
  if (!telnet(handle)) {
    const long r = receive(s, dst, max);
    return r > 0 ? static_cast<std::size_t>(r) : 0;
  }
  // Asking for no more raw bytes than data bytes wanted never takes data
  // past `max`, except where completing a sequence turns it into noise: a
  // sub-negotiation with no end in sight gives back the bytes after its
  // start as data, up to its bound. Those are noise, and what does not fit
  // is dropped with it.
  std::uint8_t raw[kRaw];
  std::uint8_t data[kRaw];
  if (max > 64) max = 64;
  const auto deadline = Clock::now() + kMaxBusy;
  do {
    const Received r = take(s, raw, sizeof raw, max, data, true);
    if (r.got <= 0) return 0;
    if (r.scan.data != 0) {
      const std::size_t n = r.scan.data < max ? r.scan.data : max;
      std::memcpy(dst, data, n);
      return n;
    }
  } while (Clock::now() < deadline);
  return 0;
}

std::size_t write_bytes(int handle, const std::uint8_t* src, std::size_t n) {
  const int s = socket_of(handle);
  if (!telnet(handle)) return send_all(s, src, n);
  std::size_t done = 0;
  while (done < n) {
    std::uint8_t out[2 * 32];
    const std::size_t part = n - done < 32 ? n - done : 32;
    const std::size_t len = telnet::escape(src + done, part, out);
    const std::size_t sent = send_all(s, out, len);
    if (sent == len) {
      done += part;
      continue;
    }
    // Count the source bytes that went out whole.
    std::size_t raw = 0;
    for (std::size_t i = 0; i < part; ++i) {
      raw += src[done + i] == telnet::kIac ? 2 : 1;
      if (raw > sent) break;
      ++done;
    }
    break;
  }
  return done;
}

void drain_port(int handle) { wait_sent(socket_of(handle), kWriteTimeoutMs); }

void close_port(int handle) { close_socket(socket_of(handle)); }

}  // namespace velkar::port::net
