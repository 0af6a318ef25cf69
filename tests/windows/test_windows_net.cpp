// The network ports of velkar.dll through Winsock, against readers of the
// build machine: velkar-sim behind Debian's ser2net on 127.0.0.1, started
// by run-network.sh, which names them here.
//
// Environment:
//   VELKAR_TEST_RFC2217  rfc2217://127.0.0.1:PORT, a reader at 19200 baud
//   VELKAR_TEST_SOCKET   socket://127.0.0.1:PORT, a reader at 9600 baud on
//                        a line the server keeps at 9600
//   VELKAR_TEST_CLOSED   a port number on 127.0.0.1 nobody listens on
// The tests that need them are skipped, saying so, when they are not set.
// The card in both readers has serial bytes 13 11 00 A7.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "velkar.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The server turns a client away for a moment after the last one left
// (while it closes the device): opening is retried a few seconds.
template <typename Open>
int retried(Open open) {
  const auto end = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    const int h = open();
    if (h >= 0 || Clock::now() >= end) return h;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

class NetPort : public ::testing::Test {
 protected:
  void SetUp() override {
    if (rfc2217.empty() || socket.empty()) {
      GTEST_SKIP() << "VELKAR_TEST_RFC2217 / VELKAR_TEST_SOCKET not set: no reader behind "
                      "ser2net (run-network.sh sets them)";
    }
  }
  const std::string rfc2217 = env("VELKAR_TEST_RFC2217");
  const std::string socket = env("VELKAR_TEST_SOCKET");
};

TEST_F(NetPort, InitThroughRfc2217SwitchesTheReaderAndRunsACardSession) {
  const int h = retried([&] { return rf_init_device(rfc2217.c_str(), 9600); });
  ASSERT_GE(h, 0) << rfc2217;
  static const unsigned char kKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // 0xFF, the Telnet command byte, among bytes a serial line must carry.
  static const unsigned char kData[16] = {0xFF, 0xFF, 0xA7, 0x00, 0xFF, 0x11, 0x13, 0xF0,
                                          0xFA, 0xFF, 0xFB, 0xFD, 0xFE, 0x2C, 0xFF, 0xFF};
  unsigned int serial = 0;
  ASSERT_EQ(rf_card(h, 1, &serial), RF_OK);
  EXPECT_EQ(serial, 0xA7001113u);
  ASSERT_EQ(rf_load_key(h, 0, 1, kKey), RF_OK);
  ASSERT_EQ(rf_authentication(h, 0, 1), RF_OK);
  ASSERT_EQ(rf_write(h, 4, kData), RF_OK);
  unsigned char back[16] = {};
  ASSERT_EQ(rf_read(h, 4, back), RF_OK);
  EXPECT_EQ(std::memcmp(back, kData, sizeof kData), 0);
  ASSERT_EQ(rf_initval(h, 5, -1), RF_OK);
  ASSERT_EQ(rf_decrement(h, 5, 255), RF_OK);
  ASSERT_EQ(rf_transfer(h, 5), RF_OK);
  int value = 0;
  ASSERT_EQ(rf_readval(h, 5, &value), RF_OK);
  EXPECT_EQ(value, -256);
  EXPECT_EQ(rf_exit(h), 1);

  // The reader now listens at 9600 and the line follows whatever is asked
  // for at opening: at 19200 it is not found, at 9600 it is.
  const int at_19200 = retried([&] { return rf_open_device(rfc2217.c_str(), 19200); });
  ASSERT_GE(at_19200, 0);
  unsigned char status[14];
  EXPECT_EQ(rf_get_status(at_19200, status), RF_NO_RESPONSE);
  rf_exit(at_19200);
  const int at_9600 = retried([&] { return rf_open_device(rfc2217.c_str(), 9600); });
  ASSERT_GE(at_9600, 0);
  EXPECT_EQ(rf_get_status(at_9600, status), RF_OK);
  rf_exit(at_9600);
}

TEST_F(NetPort, SocketOpensAtTheServersRate) {
  // The rate asked for cannot reach the far line: 19200 still talks at 9600.
  const int h = retried([&] { return rf_open_device(socket.c_str(), 19200); });
  ASSERT_GE(h, 0) << socket;
  unsigned char status[14];
  EXPECT_EQ(rf_get_status(h, status), RF_OK);
  unsigned int serial = 0;
  EXPECT_EQ(rf_card(h, 1, &serial), RF_OK);
  EXPECT_EQ(serial, 0xA7001113u);
  EXPECT_EQ(rf_exit(h), 1);
}

TEST(NetOpen, ServerDownIsAnOpenError) {
  const std::string closed = env("VELKAR_TEST_CLOSED");
  if (closed.empty()) GTEST_SKIP() << "VELKAR_TEST_CLOSED not set (run-network.sh sets it)";
  for (const std::string scheme : {"rfc2217://", "socket://"}) {
    const std::string url = scheme + "127.0.0.1:" + closed;
    SCOPED_TRACE(url);
    const auto t0 = Clock::now();
    EXPECT_EQ(rf_open_device(url.c_str(), 9600), RF_OPEN_ERROR);
    // Refused at once where the stack says so; never past the connect time-out.
    EXPECT_LT(seconds_since(t0), 3.5);
  }
}

TEST(NetOpen, MalformedStringsAreOpenErrors) {
  for (const char* url :
       {"rfc2217://", "rfc2217://host", "rfc2217://host:0", "rfc2217://host:99999",
        "rfc2217://[::1:7", "socket://h:1?x=1", "socket://h:1?timeout=0"}) {
    SCOPED_TRACE(url);
    const auto t0 = Clock::now();
    EXPECT_EQ(rf_open_device(url, 9600), RF_OPEN_ERROR);
    EXPECT_EQ(rf_init_device(url, 9600), RF_OPEN_ERROR);
    EXPECT_LT(seconds_since(t0), 0.5);
  }
}

}  // namespace
