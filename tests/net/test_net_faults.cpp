// Faults of the network ports: servers down or not answering, malformed
// device strings, connections cut in the middle of a command, and servers
// that send garbage. Each with its result code and a bound on its time;
// none may hang, raise SIGPIPE or leave a descriptor open.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/net_fixture.h"
#include "tests/net/tcp_peer.h"
#include "tests/soak/raw_peer.h"
#include "velkar.h"

namespace {

using namespace velkar::nettest;
using velkar::testing::frame_around;
using velkar::testing::open_descriptors;
using velkar::testing::RawPeer;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t IAC = 255, WILL = 251, SB = 250, NOP = 241;

std::atomic<int> g_sigpipes{0};

// Counts SIGPIPE instead of dying of it, so a test can say it came.
class SigpipeCounter {
 public:
  SigpipeCounter() {
    g_sigpipes = 0;
    struct sigaction sa {};
    sa.sa_handler = [](int) { g_sigpipes.fetch_add(1); };
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, &old_);
  }
  ~SigpipeCounter() { sigaction(SIGPIPE, &old_, nullptr); }
  int count() const { return g_sigpipes.load(); }

 private:
  struct sigaction old_ {};
};

std::string url_of(const char* scheme, int port, const std::string& query = "") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + query;
}

// --- opening -----------------------------------------------------------------

TEST(NetOpen, ServerDownIsAnOpenErrorAtOnce) {
  const std::vector<int> ports = free_ports(1);
  ASSERT_EQ(ports.size(), 1u);
  const int fds = open_descriptors();
  for (const char* scheme : {"rfc2217", "socket"}) {
    const std::string url = url_of(scheme, ports[0]);
    for (const bool init : {false, true}) {
      SCOPED_TRACE(url + (init ? " init" : " open"));
      const auto t0 = Clock::now();
      EXPECT_EQ(init ? rf_init_device(url.c_str(), 9600) : rf_open_device(url.c_str(), 9600),
                RF_OPEN_ERROR);
      EXPECT_LT(seconds_since(t0), 1.0);
    }
  }
  EXPECT_EQ(open_descriptors(), fds);
}

// A server whose accept queue is full answers no connection request: to
// the client it is a host that cannot be reached, on this machine alone.
TEST(NetOpen, UnansweredConnectEndsAtTheConnectTimeOut) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // Fill the queue: the first connection waits in it, the rest stay unanswered.
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(s, 0);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(s);
  }
  pollfd p{fillers[0], POLLOUT, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1) << "the first connection is queued";

  const int port = ntohs(a.sin_port);
  const int fds = open_descriptors();
  const std::string urls[] = {url_of("rfc2217", port), url_of("socket", port)};
  double seconds[2] = {};
  int results[2] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      const auto t0 = Clock::now();
      results[i] = rf_open_device(urls[i].c_str(), 9600);
      seconds[i] = seconds_since(t0);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(urls[i]);
    EXPECT_EQ(results[i], RF_OPEN_ERROR);
    EXPECT_GE(seconds[i], 2.5) << "given up before the connect time-out: not the case meant";
    EXPECT_LT(seconds[i], 5.0);
  }
  EXPECT_EQ(open_descriptors(), fds);
  for (int s : fillers) close(s);
  close(listener);
}

TEST(NetOpen, MalformedStringsAreOpenErrorsAtOnce) {
  const char* const cases[] = {
      "rfc2217://",
      "rfc2217://host",
      "rfc2217://host:",
      "rfc2217://host:0",
      "rfc2217://host:99999",
      "rfc2217://host:65536",
      "rfc2217://host:-1",
      "rfc2217://host:7x",
      "rfc2217://:7",
      "rfc2217://[::1:7",
      "rfc2217://[::1]7",
      "rfc2217://[]:7",
      "rfc2217://::1:7",  // an IPv6 literal without brackets
      "rfc2217://ho st:7",
      "rfc2217://host:7/path",
      "socket://h:1?x=1",
      "socket://h:1?timeout=0",
      "socket://h:1?timeout=",
      "socket://h:1?timeout=60001",
      "socket://h:1?timeout=5x",
      "socket://h:1?timeout=5&timeout=6",
      "socket://h:1?",
  };
  const int fds = open_descriptors();
  for (const char* url : cases) {
    for (const bool init : {false, true}) {
      SCOPED_TRACE(std::string(url) + (init ? " init" : " open"));
      const auto t0 = Clock::now();
      EXPECT_EQ(init ? rf_init_device(url, 9600) : rf_open_device(url, 9600), RF_OPEN_ERROR);
      EXPECT_LT(seconds_since(t0), 0.5) << "nothing to connect to, nothing to wait for";
    }
  }
  EXPECT_EQ(open_descriptors(), fds);
}

// --- the connection cut in the middle of a command ---------------------------

// What a sequence of commands gives after the far end went away during the
// first one: the codes, and the longest any call took.
struct AfterCut {
  std::vector<int> codes;
  double longest = 0;
};

AfterCut run_after_cut(int h) {
  AfterCut r;
  auto timed = [&](auto call) {
    const auto t0 = Clock::now();
    r.codes.push_back(call());
    r.longest = std::max(r.longest, seconds_since(t0));
  };
  unsigned char status[14];
  unsigned int serial = 0;
  timed([&] { return rf_get_status(h, status); });  // cut while it waits
  timed([&] { return rf_beep(h, 10); });
  timed([&] { return rf_card(h, RF_REQUEST_ALL, &serial); });
  timed([&] { return rf_get_status(h, status); });
  timed([&] { return rf_card(h, RF_REQUEST_ALL, &serial); });
  rf_exit(h);
  return r;
}

std::string codes_text(const std::vector<int>& codes) {
  std::string s;
  for (int c : codes) s += std::to_string(c) + " ";
  return s;
}

// The far end closes right after the request came, before any answer: the
// same results as a serial line that hangs up then, as quickly (a time-out
// of 2 s makes one wait stand out, five of them all the more).
TEST(NetCut, ClosedAfterTheRequestGivesTheResultsOfAHungUpLine) {
  SigpipeCounter sigpipes;
  const int fds = open_descriptors();
  AfterCut serial_line;
  {
    RawPeer peer;
    ASSERT_TRUE(peer.start([](const Bytes&, Clock::time_point) { return RawPeer::Reply{{}, 0}; }));
    const int h = rf_open_device(peer.slave_path().c_str(), 9600);
    ASSERT_GE(h, 0);
    serial_line = run_after_cut(h);
  }
  for (const bool telnet : {true, false}) {
    TcpPeer peer;
    ASSERT_TRUE(peer.start(telnet, [](const Bytes&) { return TcpPeer::Reply{{}, true}; }));
    const std::string url = peer.url("?timeout=2000");
    SCOPED_TRACE(url);
    const int h = rf_open_device(url.c_str(), 9600);
    ASSERT_GE(h, 0);
    const AfterCut net = run_after_cut(h);
    EXPECT_EQ(codes_text(net.codes), codes_text(serial_line.codes));
    EXPECT_LT(net.longest, 1.5);
    EXPECT_EQ(peer.requests(), 1);
  }
  EXPECT_EQ(
      codes_text(serial_line.codes),
      codes_text({RF_NO_RESPONSE, RF_NO_RESPONSE, RF_WRITE_ERROR, RF_NO_RESPONSE, RF_WRITE_ERROR}))
      << "the serial line's own results changed: look at both";
  EXPECT_EQ(sigpipes.count(), 0);
  EXPECT_EQ(open_descriptors(), fds);
}

// The server itself goes away while the readers are silent on a command:
// both its connections, rfc2217:// and socket://, are cut at once.
class NetCutServer : public Net {};

TEST_F(NetCutServer, ServerStoppedDuringACommand) {
  SigpipeCounter sigpipes;
  velkar::sim::Options o;
  ASSERT_NO_FATAL_FAILURE(serve({o, o}));
  const int fds = open_descriptors();
  // Ten seconds for each byte: a command that ends at the close stands out.
  const std::string urls[] = {server.rfc2217(0, "?timeout=10000"),
                              server.socket(1, "?timeout=10000")};
  int handles[2];
  for (int i = 0; i < 2; ++i) {
    handles[i] = open_device(urls[i], 9600);
    ASSERT_GE(handles[i], 0) << urls[i];
    unsigned char status[14];
    ASSERT_EQ(rf_get_status(handles[i], status), RF_OK) << urls[i];
    sim(i).inject(velkar::sim::kEveryCommand, {velkar::sim::FaultKind::Silence, 0});
  }
  const auto seen0 = sim(0).counters().requests, seen1 = sim(1).counters().requests;
  int results[2] = {};
  double seconds[2] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      unsigned char status[14];
      const auto t0 = Clock::now();
      results[i] = rf_get_status(handles[i], status);
      seconds[i] = seconds_since(t0);
    });
  }
  // Once both requests are with their readers, no answer will come.
  EXPECT_TRUE(eventually(
      [&] { return sim(0).counters().requests > seen0 && sim(1).counters().requests > seen1; }));
  server.stop();
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(urls[i]);
    EXPECT_EQ(results[i], RF_NO_RESPONSE);
    EXPECT_LT(seconds[i], 8.0) << "waited for the time-out, not for the close";
    unsigned char status[14];
    unsigned int serial = 0;
    for (int round = 0; round < 2; ++round) {
      const auto t1 = Clock::now();
      EXPECT_EQ(rf_get_status(handles[i], status), RF_NO_RESPONSE);
      EXPECT_EQ(rf_card(handles[i], RF_REQUEST_ALL, &serial), RF_WRITE_ERROR);
      EXPECT_LT(seconds_since(t1), 2.0);
    }
    rf_exit(handles[i]);
  }
  EXPECT_EQ(sigpipes.count(), 0);
  EXPECT_EQ(open_descriptors(), fds);
}

// --- servers that send garbage -----------------------------------------------

// Each answer shape once, on a Telnet connection: the command's result,
// and the next command, answered cleanly, must work.
TEST(NetGarbage, TelnetNoiseIsLineNoise) {
  const Bytes status_frame =
      frame_around({0x00, 0x13, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
  Bytes random_bytes(120);
  std::mt19937 rng(14);
  for (std::uint8_t& b : random_bytes) b = rng() % 4 == 0 ? IAC : static_cast<std::uint8_t>(rng());
  auto with = [&](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes head(status_frame.begin(), status_frame.begin() + 7);
  const Bytes tail(status_frame.begin() + 7, status_frame.end());
  const struct {
    const char* what;
    Bytes answer;
    std::vector<int> results;  // any of these
  } cases[] = {
      {"clean", status_frame, {RF_OK}},
      {"a lone IAC before the frame", with({{IAC}, status_frame}), {RF_OK}},
      {"a NOP inside the frame", with({head, {IAC, NOP}, tail}), {RF_OK}},
      {"half a negotiation after the frame", with({status_frame, {IAC, WILL}}), {RF_OK}},
      {"an unended sub-negotiation after the frame",
       with({status_frame, {IAC, SB, 44, 1}}),
       {RF_OK}},
      {"an over-long sub-negotiation before the frame",
       with({{IAC, SB}, Bytes(90, 0x55), status_frame}),
       {RF_NO_RESPONSE}},
      {"unescaped 0xFF bytes before the frame", with({{IAC, IAC, IAC}, status_frame}), {RF_OK}},
      {"random bytes", random_bytes, {RF_NO_RESPONSE, RF_FAIL}},
  };
  SigpipeCounter sigpipes;
  const int fds = open_descriptors();
  {
    std::atomic<std::size_t> current{0};
    std::atomic<bool> garbage{true};
    TcpPeer peer;
    ASSERT_TRUE(peer.start(true, [&](const Bytes&) {
      const bool g = garbage.exchange(false);
      return TcpPeer::Reply{g ? cases[current].answer : status_frame, false};
    }));
    const int h = rf_open_device(peer.url().c_str(), 9600);
    ASSERT_GE(h, 0);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].what);
      current = i;
      garbage = true;
      unsigned char status[14];
      std::memset(status, 0xEE, sizeof status);
      const auto t0 = Clock::now();
      const int r = rf_get_status(h, status);
      EXPECT_NE(std::find(cases[i].results.begin(), cases[i].results.end(), r),
                cases[i].results.end())
          << "result " << r;
      if (r == RF_OK) {
        EXPECT_EQ(status[0], 1);
      }
      // The failure pause (1 s) and a few read time-outs at most.
      EXPECT_LT(seconds_since(t0), 3.5);
      EXPECT_EQ(rf_get_status(h, status), RF_OK) << "the next command";
      EXPECT_EQ(status[13], 14);
    }
    rf_exit(h);
  }
  EXPECT_EQ(sigpipes.count(), 0);
  EXPECT_EQ(open_descriptors(), fds);
}

}  // namespace
