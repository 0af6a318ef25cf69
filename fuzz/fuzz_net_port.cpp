// The network port's reading over a faked socket: an RFC 2217 server that
// does the COM port option and confirms the purge, then sends well-formed
// Telnet (escaped data among negotiations, commands and sub-negotiations)
// cut into arbitrary pieces, and closes. Reads of any size up to the
// connection's end give exactly the data, the refusals sent back are
// exactly those the stream asks for, and a write goes out escaped.
//
// The faked socket answers at once and never times out while it has bytes
// to give, so no wait of the port's comes into play.
//
// Input: a byte that sets how the stream is cut, a byte that sets the read
// sizes, then the program of the stream.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "fuzz/fuzz_input.h"
#include "fuzz/telnet_stream.h"
#include "port/net_socket.h"
#include "port/port.h"
#include "port/port_net.h"

namespace {

using velkar::fuzz::Bytes;
namespace tn = velkar::telnet;

constexpr int kSocket = 7;

// The far end. Global by necessity: the port calls the socket functions,
// which have nowhere else to find it; reset for each input.
struct Server {
  std::vector<Bytes> pieces;  // the stream after the purge, as it arrives
  std::size_t next = 0;
  Bytes pending;  // what the current arrival still holds
  bool gave_do = false;
  bool purge_asked = false;
  bool gave_confirmation = false;
  Bytes sent;  // everything the port sent
  unsigned read_ms = 0;
  bool closed = false;
} server;

bool contains(const Bytes& b, std::initializer_list<std::uint8_t> seq) {
  return std::search(b.begin(), b.end(), seq.begin(), seq.end()) != b.end();
}

}  // namespace

namespace velkar::sock {

int connect_tcp(const char*, const char*, unsigned) { return kSocket; }

long receive(int s, std::uint8_t* buf, std::size_t n, unsigned) {
  REQUIRE(s == kSocket && !server.closed && n > 0);
  if (server.pending.empty()) {
    if (!server.gave_do) {
      server.gave_do = true;
      server.pending = {tn::kIac, tn::kDo, tn::kComPort};
    } else if (server.purge_asked && !server.gave_confirmation) {
      server.gave_confirmation = true;
      server.pending = {tn::kIac,       tn::kSb,  tn::kComPort, tn::kPurgeData + tn::kServerOffset,
                        tn::kPurgeBoth, tn::kIac, tn::kSe};
    } else if (server.gave_confirmation && server.next < server.pieces.size()) {
      server.pending = server.pieces[server.next++];
    } else if (server.gave_confirmation) {
      return 0;  // the server closed the connection
    } else {
      return -1;  // nothing due yet
    }
  }
  const std::size_t k = n < server.pending.size() ? n : server.pending.size();
  std::memcpy(buf, server.pending.data(), k);
  server.pending.erase(server.pending.begin(), server.pending.begin() + static_cast<long>(k));
  return static_cast<long>(k);
}

std::size_t send_all(int s, const std::uint8_t* buf, std::size_t n, unsigned) {
  REQUIRE(s == kSocket && !server.closed);
  server.sent.insert(server.sent.end(), buf, buf + n);
  if (contains(server.sent, {tn::kIac, tn::kSb, tn::kComPort, tn::kPurgeData}))
    server.purge_asked = true;
  return n;
}

std::size_t unsent(int) { return 0; }
void wait_sent(int, unsigned) {}
void set_read_timeout(int, unsigned ms) { server.read_ms = ms; }
unsigned read_timeout(int) { return server.read_ms; }
void close_socket(int s) {
  REQUIRE(s == kSocket && !server.closed);
  server.closed = true;
}

}  // namespace velkar::sock

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velkar::fuzz::Input in(data, size);
  const unsigned longest = 1 + in.byte();
  const unsigned reads = in.byte();
  server = Server{};
  Bytes wire;
  const velkar::fuzz::Taken expected = velkar::fuzz::well_formed(in, wire);
  std::uint32_t x = static_cast<std::uint32_t>(size) * 2654435761u ^ longest ^ 1u;
  const auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (std::size_t at = 0; at < wire.size();) {
    std::size_t len = 1 + next() % longest;
    if (len > wire.size() - at) len = wire.size() - at;
    server.pieces.emplace_back(wire.begin() + static_cast<long>(at),
                               wire.begin() + static_cast<long>(at + len));
    at += len;
  }

  namespace net = velkar::port::net;
  const int handle = net::open("rfc2217://server:2217", 9600, nullptr);
  REQUIRE(handle != velkar::port::kInvalidHandle);
  REQUIRE(server.gave_confirmation && server.next == 0 && server.pending.empty());
  const std::size_t sent_at_open = server.sent.size();

  Bytes got;
  for (unsigned i = 0;; ++i) {
    std::uint8_t buf[80];
    const std::size_t max = 1 + (reads + 31 * i) % 70;
    std::memset(buf, 0xEE, sizeof buf);
    const std::size_t n = net::read_some(handle, buf, max);
    REQUIRE(n <= max && buf[max] == 0xEE);
    // A read may end empty before the server's close when its time-out
    // passed on a busy machine; every read takes bytes off the line, so
    // reading on reaches the close.
    const bool all_given = server.next == server.pieces.size() && server.pending.empty();
    if (n == 0 && all_given) break;
    got.insert(got.end(), buf, buf + n);
    REQUIRE(got.size() <= expected.data.size());
  }
  REQUIRE(got == expected.data);
  const Bytes answers(server.sent.begin() + static_cast<long>(sent_at_open), server.sent.end());
  if (expected.replies.size() < tn::kMaxReplies) REQUIRE(answers == expected.replies);

  // A write goes out with every 0xFF doubled.
  const std::size_t before = server.sent.size();
  REQUIRE(net::write_bytes(handle, expected.data.data(), expected.data.size()) ==
          expected.data.size());
  Bytes escaped(2 * expected.data.size() + 1);
  escaped.resize(tn::escape(expected.data.data(), expected.data.size(), escaped.data()));
  REQUIRE(Bytes(server.sent.begin() + static_cast<long>(before), server.sent.end()) == escaped);
  net::close_port(handle);
  REQUIRE(server.closed);
  return 0;
}
