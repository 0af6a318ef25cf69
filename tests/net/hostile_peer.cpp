/*
 * Plays a misbehaving server to one client at a time, from a single poll loop. Received bytes go
 * through a ClientStream, whose events queue replies in an Outgoing buffer, and the loop sends
 * that buffer as the socket takes it. Floods, drips and the delayed reset are driven by the loop
 * itself, not by requests. Apart from the mode and the request count, the state kept here belongs
 * to one connection and starts afresh with the next.
 */
#include "tests/net/hostile_peer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "tests/net/loopback.h"
#include "tests/soak/raw_peer.h"  // frame_around()

namespace velkar::nettest {

namespace {

using Bytes = HostilePeer::Bytes;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kIac = 255, kSb = 250, kWill = 251, kDo = 253, kNop = 241;
constexpr std::uint8_t kComPort = 44;
constexpr auto kDripEvery = std::chrono::milliseconds(100);
constexpr std::size_t kBurst = 8u << 20;

// Telnet sends a data byte of 0xFF twice, so 13 FF 04 becomes 13 FF FF 04. Meant for frames only:
// a command passed through here would turn into data.
Bytes doubled(const Bytes& b) {
  Bytes out;
  for (std::uint8_t x : b) {
    out.push_back(x);
    if (x == kIac) out.push_back(kIac);
  }
  return out;
}

// What one connection has to send, sent as the client makes room.
struct Outgoing {
  Bytes bytes;
  std::size_t at = 0;
  bool empty() const { return at == bytes.size(); }
  // Storage is reclaimed only once everything has gone out; until then new bytes go behind the
  // unsent ones and the order holds.
  void add(const Bytes& b) {
    if (empty()) {
      bytes.clear();
      at = 0;
    }
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  // False when the client is gone.
  bool send_some(int conn) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. A full socket buffer counts as still connected.
    const ssize_t r = ::send(conn, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (r > 0) at += static_cast<std::size_t>(r);
    return r > 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
};

}  // namespace

const char* name_of(Hostile mode) {
  switch (mode) {
    case Hostile::kNopFlood: return "NopFlood";
    case Hostile::kNegotiationFlood: return "NegotiationFlood";
    case Hostile::kDrippedSub: return "DrippedSub";
    case Hostile::kUndoubledFf: return "UndoubledFf";
    case Hostile::kDeaf: return "Deaf";
    case Hostile::kHalfSequences: return "HalfSequences";
    case Hostile::kResetMidFrame: return "ResetMidFrame";
    case Hostile::kBurst: return "Burst";
    case Hostile::kWrongAnswer: return "WrongAnswer";
    case Hostile::kDuplicate: return "Duplicate";
    case Hostile::kCloseAtOnce: return "CloseAtOnce";
    case Hostile::kTelnetLookalike: return "TelnetLookalike";
  }
  return "?";
}

// mode_ and requests_ are destroyed before the base destructor runs, so serving has to end here.
HostilePeer::~HostilePeer() { stop(); }

Bytes HostilePeer::good_answer() {
  return velkar::testing::frame_around(
      {0x00, 0x13, 1, 2, 0xFF, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
}

bool HostilePeer::start(Hostile mode, bool telnet) {
  // mode_ is not atomic, so it is set before any client can be served.
  mode_ = mode;
  return listen_and_serve(telnet, SOCK_NONBLOCK);
}

void HostilePeer::serve(int conn) {
  if (mode_ == Hostile::kCloseAtOnce) return;
  // A mode that does not read sees no frames, so requests() stays at zero in it.
  const bool reading = mode_ != Hostile::kDeaf && mode_ != Hostile::kNegotiationFlood;
  // Refilled whenever all of it went out.
  Bytes flood;
  for (int i = 0; i < 8192 && mode_ == Hostile::kNopFlood; ++i)
    flood.insert(flood.end(), {kIac, kNop});
  for (int i = 0; i < 4096 && mode_ == Hostile::kNegotiationFlood; ++i)
    flood.insert(flood.end(), {kIac, kDo, 24, kIac, kWill, 1, kIac, kDo, 31, kIac, kWill, 5});
  Outgoing out;
  bool dripping = false;
  Clock::time_point next_drip{};
  bool resetting = false;
  Clock::time_point reset_at{};
  bool burst_sent = false;
  int half = 0;
  const Bytes good = good_answer();
  // Kept apart from good so that kUndoubledFf can send the frame as it is, even with Telnet on.
  const auto wire = [&](const Bytes& b) { return telnet_ ? doubled(b) : b; };

  const auto answer = [&]() {
    ++requests_;
    switch (mode_) {
      case Hostile::kDrippedSub:
        out.add({kIac, kSb, kComPort, 10});
        dripping = true;
        next_drip = Clock::now() + kDripEvery;
        break;
      case Hostile::kUndoubledFf: out.add(good); break;
      case Hostile::kHalfSequences: {
        // Raw, the last one holds FF FA and ends in FF.
        static const Bytes halves[] = {{kIac}, {kIac, kWill}, {kIac, kSb, kComPort, 1, kIac}};
        out.add(wire(good));
        out.add(halves[half++ % 3]);
        break;
      }
      case Hostile::kResetMidFrame: {
        const Bytes w = wire(good);
        out.add(Bytes(w.begin(), w.begin() + static_cast<long>(w.size() / 2)));
        resetting = true;
        // The pause gives the client time to read the half frame, since a reset can discard bytes
        // that were not yet read.
        reset_at = Clock::now() + std::chrono::milliseconds(100);
        break;
      }
      case Hostile::kBurst:
        // 0x55 needs no doubling, so the burst is the same length raw and over Telnet. The good
        // answer follows behind it.
        if (!burst_sent) out.add(Bytes(kBurst, 0x55));
        burst_sent = true;
        out.add(wire(good));
        break;
      case Hostile::kWrongAnswer: out.add(wire(velkar::testing::frame_around({0x00, 0x11}))); break;
      case Hostile::kDuplicate:
        out.add(wire(good));
        out.add(wire(good));
        break;
      default: break;  // no answers
    }
  };

  if (mode_ == Hostile::kTelnetLookalike) {
    // Raw, these are only bytes; to a client that reads them as Telnet
    // they begin a sub-negotiation that never ends.
    out.add({kIac, kSb, kComPort});
    dripping = true;
    next_drip = Clock::now() + kDripEvery;
  }

  ClientStream stream(telnet_);
  const auto handle = [&](ClientStream::Event e, const Bytes& bytes) {
    if (e == ClientStream::Event::kComPort) out.add({kIac, kDo, kComPort});
    // While we drip, a sub-negotiation of our own is open: no room for a
    // confirmation in it.
    if (e == ClientStream::Event::kPortCommand && !dripping) {
      Bytes confirm = bytes;
      // In the COM port option a server confirms a command with its code plus 100, so 1 goes back
      // as 101. The code sits at index 3, after IAC, SB and the option.
      confirm[3] = static_cast<std::uint8_t>(confirm[3] + 100);
      out.add(confirm);
    }
    if (e == ClientStream::Event::kFrame) answer();
    return true;
  };

  while (!stopping()) {
    if (out.empty() && !flood.empty()) out.add(flood);
    const auto now = Clock::now();
    if (resetting && out.empty() && now >= reset_at) {
      // Linger on with a time of zero makes close send a reset instead of an orderly end.
      const linger hard{1, 0};
      setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      return;  // the close resets the connection
    }
    if (dripping && now >= next_drip) {
      out.add({0x41});
      // Stepping from the due time, not from now, keeps the average rate when a pass runs late.
      next_drip += kDripEvery;
    }
    // POLLOUT is asked for only with bytes waiting; an idle socket is nearly always writable and
    // the loop would spin. The 10 ms timeout bounds how late a stop, a drip or the reset is
    // noticed.
    pollfd p[2] = {
        {conn, static_cast<short>((reading ? POLLIN : 0) | (out.empty() ? 0 : POLLOUT)), 0},
        {listener(), POLLIN, 0}};
    if (poll(p, 2, 10) < 0) continue;
    if ((p[1].revents & POLLIN) != 0) return;  // the next client
    if ((p[0].revents & POLLOUT) != 0 && !out.send_some(conn)) return;
    // poll reports hang-ups and errors unasked, so the modes that do not read must be kept out
    // here too.
    if (reading && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      std::uint8_t buf[4096];
      const ssize_t r = recv(conn, buf, sizeof buf, 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return;  // the client left
      if (r > 0) stream.feed(buf, static_cast<std::size_t>(r), handle);
    }
  }
}

}  // namespace velkar::nettest
