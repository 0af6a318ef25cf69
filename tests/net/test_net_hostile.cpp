// The network ports against servers that misbehave on purpose, each mode
// on rfc2217:// and socket:// from one table: the result of opening, of
// two status exchanges and of a probe, a bound on the time of each, and no
// descriptor left behind. Then the single behaviours the table does not
// show: refusals on the wire, long time-outs during the opening, signals,
// and the drain.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/hostile_peer.h"
#include "tests/net/ser2net.h"  // seconds_since()
#include "tests/net/tcp_peer.h"
#include "tests/soak/raw_peer.h"
#include "velkar.h"

namespace {

using namespace velkar::nettest;
using velkar::testing::open_descriptors;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Whatever the server does: an open, one status exchange and a probe each
// end within these.
constexpr double kOpenBound = 4.5;
constexpr double kStatusBound = 1.5;
constexpr double kProbeBound = 4.0;

enum class Opens { kYes, kNo, kEither };

struct Case {
  Hostile mode;
  bool telnet;
  const char* query;
  Opens opens;
  std::vector<int> status;  // each of two exchanges gives one of these
  std::vector<int> probe;   // the probe's outcome is one of these
};

const Case kCases[] = {
    // Floods bring no answer, and cost no more than silence.
    {Hostile::kNopFlood, true, "", Opens::kYes, {RF_NO_RESPONSE}, {RF_PROBE_NO_READER}},
    {Hostile::kNopFlood, false, "", Opens::kYes, {RF_NO_RESPONSE}, {RF_PROBE_NO_READER}},
    {Hostile::kNegotiationFlood, true, "", Opens::kYes, {RF_NO_RESPONSE}, {RF_PROBE_NO_READER}},
    {Hostile::kNegotiationFlood, false, "", Opens::kYes, {RF_NO_RESPONSE}, {RF_PROBE_NO_READER}},
    // A byte every 100 ms, within the time-out of 150 ms for each byte:
    // the read still ends at its time-out.
    {Hostile::kDrippedSub,
     true,
     "?timeout=150",
     Opens::kYes,
     {RF_NO_RESPONSE},
     {RF_PROBE_NO_READER}},
    {Hostile::kDrippedSub,
     false,
     "?timeout=150",
     Opens::kYes,
     {RF_NO_RESPONSE},
     {RF_PROBE_NO_READER}},
    // Over Telnet an 0xFF not doubled is lost: never RF_OK. A raw socket
    // carries it as it is.
    {Hostile::kUndoubledFf, true, "", Opens::kYes, {RF_FAIL}, {RF_PROBE_NO_READER}},
    {Hostile::kUndoubledFf, false, "", Opens::kYes, {RF_OK}, {RF_PROBE_READER}},
    {Hostile::kDeaf, true, "", Opens::kYes, {RF_NO_RESPONSE}, {RF_PROBE_NO_READER}},
    {Hostile::kDeaf, false, "", Opens::kYes, {RF_NO_RESPONSE}, {RF_PROBE_NO_READER}},
    {Hostile::kHalfSequences, true, "", Opens::kYes, {RF_OK}, {RF_PROBE_READER}},
    {Hostile::kHalfSequences, false, "", Opens::kYes, {RF_OK}, {RF_PROBE_READER}},
    // Half an answer came or was lost with the reset; after it the line is
    // gone.
    {Hostile::kResetMidFrame,
     true,
     "",
     Opens::kYes,
     {RF_FAIL, RF_NO_RESPONSE},
     {RF_PROBE_NO_READER}},
    {Hostile::kResetMidFrame,
     false,
     "",
     Opens::kYes,
     {RF_FAIL, RF_NO_RESPONSE},
     {RF_PROBE_NO_READER}},
    // Behind the burst the answer is good: how much of the burst a purge
    // gets through decides whether the next exchange finds it.
    {Hostile::kBurst,
     true,
     "",
     Opens::kYes,
     {RF_NO_RESPONSE, RF_OK},
     {RF_PROBE_READER, RF_PROBE_NO_READER}},
    {Hostile::kBurst,
     false,
     "",
     Opens::kYes,
     {RF_NO_RESPONSE, RF_OK},
     {RF_PROBE_READER, RF_PROBE_NO_READER}},
    // Too short for a status; any good frame answers the probe.
    {Hostile::kWrongAnswer, true, "", Opens::kYes, {RF_FAIL}, {RF_PROBE_READER}},
    {Hostile::kWrongAnswer, false, "", Opens::kYes, {RF_FAIL}, {RF_PROBE_READER}},
    // The second copy is purged before the next exchange.
    {Hostile::kDuplicate, true, "", Opens::kYes, {RF_OK}, {RF_PROBE_READER}},
    {Hostile::kDuplicate, false, "", Opens::kYes, {RF_OK}, {RF_PROBE_READER}},
    // A Telnet server that closes while we wait for its word is an open
    // error; a raw socket has no word to wait for, so the close may come
    // after the open.
    {Hostile::kCloseAtOnce, true, "", Opens::kNo, {}, {RF_PROBE_NOT_OPENED}},
    {Hostile::kCloseAtOnce,
     false,
     "",
     Opens::kEither,
     {RF_NO_RESPONSE},
     {RF_PROBE_NOT_OPENED, RF_PROBE_NO_READER}},
};

// Telnet-looking bytes from the first moment. Over Telnet they are a
// sub-negotiation dripped into the opening itself, which must still end
// within its bound (it took 8 s when each byte renewed the wait); on a raw
// socket they are only bytes, which no purge or read may take for Telnet.
const Case kLookalikes[] = {
    {Hostile::kTelnetLookalike, false, "", Opens::kYes, {RF_NO_RESPONSE}, {RF_PROBE_NO_READER}},
    {Hostile::kTelnetLookalike, true, "", Opens::kYes, {RF_NO_RESPONSE}, {RF_PROBE_NO_READER}},
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << name_of(c.mode) << (c.telnet ? " on rfc2217://" : " on socket://") << c.query;
}

bool among(const std::vector<int>& allowed, int value) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

class HostileServer : public ::testing::TestWithParam<Case> {};

TEST_P(HostileServer, EveryOperationEndsInItsBoundWithItsResult) {
  const Case& c = GetParam();
  const int fds = open_descriptors();
  double open_s = 0, status_s = 0, probe_s = 0;
  {
    HostilePeer peer;
    ASSERT_TRUE(peer.start(c.mode, c.telnet));
    const std::string url = peer.url(c.query);
    SCOPED_TRACE(url);

    auto t0 = Clock::now();
    const int h = rf_open_device(url.c_str(), 9600);
    open_s = seconds_since(t0);
    EXPECT_LT(open_s, kOpenBound);
    if (c.opens == Opens::kYes) {
      EXPECT_GE(h, 0);
    } else if (c.opens == Opens::kNo) {
      EXPECT_EQ(h, RF_OPEN_ERROR);
    }
    if (h >= 0) {
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("status exchange " + std::to_string(round + 1));
        unsigned char status[14];
        std::memset(status, 0xEE, sizeof status);
        t0 = Clock::now();
        const int r = rf_get_status(h, status);
        const double s = seconds_since(t0);
        status_s = std::max(status_s, s);
        EXPECT_LT(s, kStatusBound);
        EXPECT_TRUE(among(c.status, r)) << "result " << r;
        if (r == RF_OK) {
          EXPECT_EQ(status[2], 0xFF);
          EXPECT_EQ(status[13], 14);
        }
      }
      rf_exit(h);
    }

    rf_probe_result probe{};
    t0 = Clock::now();
    const int outcome = rf_probe_device(url.c_str(), &probe);
    probe_s = seconds_since(t0);
    EXPECT_LT(probe_s, kProbeBound);
    EXPECT_TRUE(among(c.probe, outcome)) << "outcome " << outcome << ": " << probe.detail;
  }
  EXPECT_EQ(open_descriptors(), fds);
  std::printf("[ times    ] %s %s: open %.2f s, status %.2f s, probe %.2f s\n", name_of(c.mode),
              c.telnet ? "rfc2217" : "socket", open_s, status_s, probe_s);
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return std::string(name_of(info.param.mode)) + (info.param.telnet ? "_Rfc2217" : "_Socket");
}

INSTANTIATE_TEST_SUITE_P(Modes, HostileServer, ::testing::ValuesIn(kCases), case_name);
INSTANTIATE_TEST_SUITE_P(FromTheStart, HostileServer, ::testing::ValuesIn(kLookalikes), case_name);

}  // namespace

namespace {

constexpr std::uint8_t IAC = 255, DO = 253, DONT = 254, WILL = 251, WONT = 252;
constexpr std::uint8_t kEcho = 1, kTerminalType = 24, kComPort = 44;

bool holds(const Bytes& stream, const Bytes& part) {
  return std::search(stream.begin(), stream.end(), part.begin(), part.end()) != stream.end();
}

// The good answer as a server sends it, 0xFF doubled over Telnet.
TcpPeer::Reply good_reply(bool telnet) {
  Bytes b;
  for (std::uint8_t x : HostilePeer::good_answer()) {
    b.push_back(x);
    if (x == IAC && telnet) b.push_back(IAC);
  }
  return {b, false};
}

// A server that asks for options we do not do is refused on the wire, and
// the session goes on.
TEST(NetTelnet, OptionsWeDoNotWantAreRefusedOnTheWire) {
  TcpPeer peer;
  ASSERT_TRUE(peer.start(true, [](const Bytes&) { return good_reply(true); },
                         {IAC, DO, kTerminalType, IAC, WILL, kEcho}));
  const int h = rf_open_device(peer.url().c_str(), 9600);
  ASSERT_GE(h, 0);
  unsigned char status[14];
  EXPECT_EQ(rf_get_status(h, status), RF_OK);
  rf_exit(h);
  const Bytes seen = peer.received();
  EXPECT_TRUE(holds(seen, {IAC, WONT, kTerminalType}));
  EXPECT_TRUE(holds(seen, {IAC, DONT, kEcho}));
  EXPECT_FALSE(holds(seen, {IAC, WONT, kComPort})) << "our own option is not refused";
}

// A server that says nothing while we wait for its word on the COM port
// option is a plain Telnet server once the negotiation time is over: a
// time-out is not a closed connection, and a long time-out for the reader
// does not stretch the opening.
TEST(NetTelnet, ASilentServerOpensAsAPlainLineAfterTheNegotiationTime) {
  const int fds = open_descriptors();
  for (const char* query : {"", "?timeout=10000"}) {
    HostilePeer peer;
    ASSERT_TRUE(peer.start(Hostile::kDeaf, true));
    const std::string url = peer.url(query);
    SCOPED_TRACE(url);
    const auto t0 = Clock::now();
    const int h = rf_open_device(url.c_str(), 9600);
    const double s = seconds_since(t0);
    EXPECT_GE(h, 0);
    EXPECT_GE(s, 0.9) << "gave up on the negotiation early";
    EXPECT_LT(s, 2.0);
    if (h >= 0) rf_exit(h);
  }
  EXPECT_EQ(open_descriptors(), fds);
}

// Signals all through the exchanges (a handler without SA_RESTART, so each
// one cuts a wait short): every exchange still gets its answer, which comes
// a while after the request.
TEST(NetTelnet, SignalsDuringExchangesBreakNone) {
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  for (const bool telnet : {true, false}) {
    TcpPeer peer;
    ASSERT_TRUE(peer.start(telnet, [telnet](const Bytes&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      return good_reply(telnet);
    }));
    const std::string url = peer.url("?timeout=1000");
    SCOPED_TRACE(url);
    std::atomic<bool> done{false};
    int results[10] = {};
    std::thread client([&] {
      const int h = rf_open_device(url.c_str(), 9600);
      for (int& r : results) {
        unsigned char status[14];
        r = h >= 0 ? rf_get_status(h, status) : h;
      }
      if (h >= 0) rf_exit(h);
      done = true;
    });
    int sent = 0;
    while (!done) {
      pthread_kill(client.native_handle(), SIGUSR1);
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    client.join();
    for (int r : results) EXPECT_EQ(r, RF_OK);
    EXPECT_GT(sent, 20) << "too few signals to mean anything";
  }
  sigaction(SIGUSR1, &old, nullptr);
}

// rf_init's drain before its switch pause returns once the switch frame is
// sent: the start costs its pauses and round trips, not a second more.
TEST(NetTelnet, InitOverTheNetworkPaysNoDrainTimeOut) {
  TcpPeer peer;
  ASSERT_TRUE(peer.start(true, [](const Bytes&) { return good_reply(true); }));
  const auto t0 = Clock::now();
  const int h = rf_init_device(peer.url().c_str(), 9600);
  const double s = seconds_since(t0);
  ASSERT_GE(h, 0);
  rf_exit(h);
  // 100 ms before the switch, 300 ms after it, 50 ms after each of three
  // confirmations.
  EXPECT_GE(s, 0.55);
  EXPECT_LT(s, 1.3);
}

}  // namespace
