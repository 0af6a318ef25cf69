// The opens that say why they failed, against the real thing: a missing
// path, a plain file, a directory, a FIFO, a line another process holds, a
// silent line, a line that answers text, a refused network server, a
// simulated reader in a velkar-sim process, and strings no open takes. The
// reason is the attempt's own: a silent line hears the start's probes once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/pty_master.h"
#include "tests/search/lines.h"
#include "velkar.h"

namespace {

using namespace velkar_search_test;

class OpenReason : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/velkar-why-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) Process({"rm", "-rf", dir_});
  }
  std::string dir_;
};

// A TCP port on the loopback that nothing listens on: bound, then closed.
int closed_tcp_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    if (s >= 0) ::close(s);
    return -1;
  }
  ::close(s);
  return ntohs(a.sin_port);
}

struct Case {
  bool start;  // rf_init_device_ex, else rf_open_device_ex
  std::string device;
  int outcome;
  std::string detail;  // what the detail begins with
};

TEST_F(OpenReason, EachReasonFromTheAttemptItself) {
  const NotLines no(dir_);
  ASSERT_TRUE(no.made);
  Line silent(dir_ + "/silent");
  Line chatty(dir_ + "/chatty", "OK\r\n");
  const HeldLine held_line(dir_ + "/held");
  ASSERT_TRUE(held_line.held()) << "the holder did not take the line";
  const int port = closed_tcp_port();
  ASSERT_GT(port, 0);
  const std::string refused = "socket://127.0.0.1:" + std::to_string(port);

  const Case cases[] = {
      {true, dir_ + "/missing", RF_PROBE_NO_DEVICE, ""},
      {false, dir_ + "/missing", RF_PROBE_NO_DEVICE, ""},
      {true, no.file, RF_PROBE_NOT_SERIAL, "a plain file"},
      {false, no.folder, RF_PROBE_NOT_SERIAL, "a directory"},
      {true, no.fifo, RF_PROBE_NOT_SERIAL, "a FIFO"},
      {true, held_line.path(), RF_PROBE_BUSY, "held by process "},
      {false, held_line.path(), RF_PROBE_BUSY, "held by process "},
      {true, silent.path(), RF_PROBE_NO_READER, "nothing came back"},
      {true, chatty.path(), RF_PROBE_NO_READER, "bytes came back, but not a reader's answer"},
      {false, refused, RF_PROBE_NOT_OPENED, "the server refused the connection"},
      {true, "socket://no-port-here", RF_PROBE_BAD_NAME, "expected socket://"},
      {true, "rfc2217://[::1", RF_PROBE_BAD_NAME, "expected rfc2217://"},
      {false, "usb:0403", RF_PROBE_BAD_NAME, "expected usb:VID:PID[:SERIAL]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device + (c.start ? " (start)" : " (open)"));
    rf_probe_result why{};
    const int h = c.start ? rf_init_device_ex(c.device.c_str(), 9600, &why)
                          : rf_open_device_ex(c.device.c_str(), 9600, &why);
    EXPECT_EQ(h, RF_OPEN_ERROR);
    if (h >= 0) rf_exit(h);
    EXPECT_EQ(why.outcome, c.outcome) << why.detail;
    EXPECT_EQ(why.baud, 0);
    EXPECT_EQ(std::string(why.device), c.device);
    EXPECT_EQ(std::string(why.detail).rfind(c.detail, 0), 0u) << why.detail;
    // The same words as the probe of that device, which opens it itself.
    if (c.start && c.outcome != RF_PROBE_NOT_OPENED) {
      rf_probe_result probed{};
      rf_probe_device(c.device.c_str(), &probed);
      EXPECT_EQ(probed.outcome, why.outcome);
      // (A holder's words name its process, which the probe finds again.)
      if (c.outcome != RF_PROBE_BUSY) {
        EXPECT_STREQ(probed.detail, why.detail);
      }
    }
  }
  // A silent line opens: only the start finds no reader there.
  rf_probe_result why{};
  const int h = rf_open_device_ex(silent.path().c_str(), 19200, &why);
  ASSERT_GE(h, 0);
  rf_exit(h);
  EXPECT_EQ(why.outcome, RF_PROBE_READER);
  EXPECT_EQ(why.baud, 19200);
}

TEST_F(OpenReason, AReaderStartsAndSaysItsRate) {
  const std::string link = dir_ + "/reader";
  Process sim({VELKAR_SIM_PROGRAM, "--baud", "9600", "--link", link});
  ASSERT_TRUE(appears(link));
  rf_probe_result why{};
  const int h = rf_init_device_ex(link.c_str(), 19200, &why);
  ASSERT_GE(h, 0) << why.detail;
  unsigned char status[14];
  EXPECT_EQ(rf_get_status(h, status), RF_OK);
  rf_exit(h);
  EXPECT_EQ(why.outcome, RF_PROBE_READER);
  EXPECT_EQ(why.baud, 19200);
  EXPECT_STREQ(why.detail, "");
  EXPECT_EQ(std::string(why.device), link);
}

// The frames a silent line hears from one start, read off its far end
// once the call has returned (a bound against a hang, no timing).
std::vector<std::uint8_t> heard(const std::function<void(const char*)>& call) {
  std::string slave;
  const int master = velkar::sim::open_pty_master(slave);
  EXPECT_GE(master, 0);
  if (master < 0) return {};
  call(slave.c_str());
  std::vector<std::uint8_t> got;
  std::uint8_t buf[256];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) break;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  ::close(master);
  return got;
}

TEST_F(OpenReason, ASilentLineHearsTheStartsProbesOnce) {
  const std::vector<std::uint8_t> probe = {0xA7, 0x03, 0x13, 0x30, 0x30, 0xB7};
  std::vector<std::uint8_t> twice = probe;
  twice.insert(twice.end(), probe.begin(), probe.end());
  rf_probe_result why{};
  const auto told = heard(
      [&](const char* device) { EXPECT_EQ(rf_init_device_ex(device, 9600, &why), RF_OPEN_ERROR); });
  EXPECT_EQ(why.outcome, RF_PROBE_NO_READER);
  EXPECT_EQ(told, twice) << "one probe at 9600 and one at 19200, nothing more";
  const auto plain =
      heard([](const char* device) { EXPECT_EQ(rf_init_device(device, 9600), RF_OPEN_ERROR); });
  EXPECT_EQ(plain, twice);
}

TEST_F(OpenReason, AutoSaysWhatTheSearchFound) {
  if (rf_list_ports(nullptr, 0) != 0) {
    GTEST_SKIP() << "the system lists ports of its own: run under umockdev-run";
  }
  rf_probe_result why{};
  EXPECT_EQ(rf_init_device_ex("auto", 9600, &why), RF_OPEN_ERROR);
  EXPECT_EQ(why.outcome, RF_PROBE_NO_READER);
  EXPECT_STREQ(why.detail, "no serial ports are listed");
  EXPECT_STREQ(why.device, "auto");
}

}  // namespace
