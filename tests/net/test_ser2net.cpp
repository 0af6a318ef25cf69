// The network ports against Debian's ser2net in front of simulated
// readers: rfc2217:// follows the library's line rate, socket:// runs at
// the rate the server fixes, and both carry every byte value unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/net_fixture.h"
#include "velkar.h"

namespace {

using namespace velkar::nettest;
using velkar::sim::Simulator;

const unsigned char kTransport[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// A card whose serial number holds 0xFF bytes too.
constexpr std::uint32_t kSerial = 0xFF12FFFFu;

// A session whose every frame carries 0xFF bytes: the serial number, the
// transport key, blocks and values full of them. Checked against the
// card's memory as the simulator holds it.
void card_session(int h, Simulator& sim) {
  unsigned int serial = 0;
  ASSERT_EQ(rf_card(h, RF_REQUEST_ALL, &serial), RF_OK);
  ASSERT_EQ(serial, sim.card_serial());
  ASSERT_EQ(rf_load_key(h, RF_KEY_A, 1, kTransport), RF_OK);
  ASSERT_EQ(rf_authentication(h, RF_KEY_A, 1), RF_OK);

  const struct {
    unsigned char block;
    unsigned char data[16];
  } writes[] = {
      {4,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF}},
      {5,
       {0xFF, 0x00, 0xFF, 0xFF, 0xA7, 0xFF, 0xF0, 0xFF, 0xFA, 0xFF, 0xFB, 0xFD, 0xFF, 0x2C, 0xFF,
        0xFE}},
  };
  for (const auto& w : writes) {
    ASSERT_EQ(rf_write(h, w.block, w.data), RF_OK) << int(w.block);
    unsigned char back[16] = {};
    ASSERT_EQ(rf_read(h, w.block, back), RF_OK) << int(w.block);
    EXPECT_EQ(std::memcmp(back, w.data, 16), 0) << int(w.block);
    const std::vector<std::uint8_t> image = sim.image();
    EXPECT_EQ(std::memcmp(image.data() + 16 * w.block, w.data, 16), 0) << int(w.block);
  }

  ASSERT_EQ(rf_initval(h, 6, -1), RF_OK);  // FF FF FF FF on the wire
  int value = 0;
  ASSERT_EQ(rf_readval(h, 6, &value), RF_OK);
  EXPECT_EQ(value, -1);
  ASSERT_EQ(rf_decrement(h, 6, 255), RF_OK);
  ASSERT_EQ(rf_transfer(h, 6), RF_OK);
  ASSERT_EQ(rf_readval(h, 6, &value), RF_OK);
  EXPECT_EQ(value, -256);
  ASSERT_EQ(rf_increment(h, 6, 0x00FFFFFF), RF_OK);
  ASSERT_EQ(rf_transfer(h, 6), RF_OK);
  ASSERT_EQ(rf_readval(h, 6, &value), RF_OK);
  EXPECT_EQ(value, 0x00FFFEFF);

  // The combined read names the card by its serial number, 0xFF bytes and all.
  unsigned char back[16] = {};
  unsigned int serial_out = 0;
  ASSERT_EQ(rf_HL_read(h, RF_REQUEST_ALL, 4, serial, back, &serial_out), RF_OK);
  EXPECT_EQ(std::memcmp(back, writes[0].data, 16), 0);
  EXPECT_EQ(serial_out, serial);
}

velkar::sim::Options reader(int baud) {
  velkar::sim::Options o;
  o.baud = baud;
  o.serial = kSerial;
  return o;
}

// --- rfc2217:// --------------------------------------------------------------

TEST_F(Net, InitFindsTheReaderAndSwitchesTheFarLine) {
  // The server opens each line at the reader's rate; the library's search
  // starts at 9600 whatever the line was.
  const struct { int reader, wanted; } cases[] = {{19200, 9600}, {9600, 19200}, {19200, 19200}};
  std::vector<velkar::sim::Options> readers;
  for (const auto& c : cases) readers.push_back(reader(c.reader));
  ASSERT_NO_FATAL_FAILURE(serve(readers));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("reader at " + std::to_string(cases[i].reader) + ", wanted " +
                 std::to_string(cases[i].wanted));
    const int h = init_device(server.rfc2217(i), cases[i].wanted);
    ASSERT_GE(h, 0);
    EXPECT_EQ(sim(i).baud(), cases[i].wanted) << "the reader switched";
    EXPECT_EQ(terminal_rate(sim(i).slave_path()), cases[i].wanted) << "the server set its line";
    unsigned char status[14];
    EXPECT_EQ(rf_get_status(h, status), RF_OK);
    EXPECT_EQ(rf_exit(h), 1);
  }
}

TEST_F(Net, CardSessionWithKeysAndBlocksOfFF) {
  ASSERT_NO_FATAL_FAILURE(serve({reader(9600)}, {19200}));
  const int h = open_device(server.rfc2217(0), 9600);
  ASSERT_GE(h, 0);
  EXPECT_EQ(terminal_rate(sim().slave_path()), 9600) << "the rate asked for at opening";
  card_session(h, sim());
  rf_exit(h);
}

TEST_F(Net, GetSnTakesAnUnaskedFrame) {
  ASSERT_NO_FATAL_FAILURE(serve({reader(9600)}));
  // A generous time-out: the frame crosses the server's thread first.
  const int h = open_device(server.rfc2217(0, "?timeout=2000"), 9600);
  ASSERT_GE(h, 0);
  const struct {
    std::vector<std::uint8_t> body;
    unsigned int serial;
  } frames[] = {
      {{0x78, 0x56, 0x34, 0x12}, 0x12345678u},
      {{0xFF, 0xA7, 0xFF, 0xFF, 0x00}, 0xFFFFA7FFu},
  };
  for (const auto& f : frames) {
    sim().send_unasked(f.body);
    unsigned int serial = 0;
    EXPECT_EQ(GetSN(h, &serial), RF_OK);
    EXPECT_EQ(serial, f.serial);
  }
  unsigned char status[14];
  EXPECT_EQ(rf_get_status(h, status), RF_OK) << "nothing left over";
  rf_exit(h);
}

// A second client of a held port is turned away by the server, as a local
// port already open is: no handle to a connection that is already gone.
TEST_F(Net, APortAnotherClientHoldsIsAnOpenError) {
  ASSERT_NO_FATAL_FAILURE(serve({reader(9600)}));
  const int h = open_device(server.rfc2217(0), 9600);
  ASSERT_GE(h, 0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rf_open_device(server.rfc2217(0).c_str(), 9600), RF_OPEN_ERROR);
  EXPECT_LT(seconds_since(t0), 3.0);
  EXPECT_EQ(rf_init_device(server.rfc2217(0).c_str(), 9600), RF_OPEN_ERROR);
  unsigned char status[14];
  EXPECT_EQ(rf_get_status(h, status), RF_OK) << "the holder keeps its line";
  rf_exit(h);
}

// --- socket:// ---------------------------------------------------------------

TEST_F(Net, SocketOpenWorksAtTheServersRate) {
  ASSERT_NO_FATAL_FAILURE(serve({reader(19200)}));
  // The rate asked for cannot reach the far line, and is not tried.
  const int h = rf_open_device(server.socket(0).c_str(), 9600);
  ASSERT_GE(h, 0);
  card_session(h, sim());
  EXPECT_EQ(sim().baud(), 19200);
  EXPECT_EQ(terminal_rate(sim().slave_path()), 19200);
  rf_exit(h);
}

TEST_F(Net, SocketInitWorksOnlyAtTheReadersRate) {
  const struct {
    int reader, wanted, result;
  } cases[] = {
      {9600, 9600, 0},
      {19200, 19200, 0},
      {19200, 9600, RF_OPEN_ERROR},
      {9600, 19200, RF_OPEN_ERROR},
  };
  std::vector<velkar::sim::Options> readers;
  for (const auto& c : cases) readers.push_back(reader(c.reader));
  ASSERT_NO_FATAL_FAILURE(serve(readers));
  // Each case on a line of its own, all at once: a failing search takes
  // seconds of time-outs.
  std::vector<int> results(std::size(cases));
  std::vector<double> seconds(std::size(cases));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    threads.emplace_back([&, i] {
      const auto t0 = std::chrono::steady_clock::now();
      const int h = rf_init_device(server.socket(i).c_str(), cases[i].wanted);
      seconds[i] = seconds_since(t0);
      results[i] = h;
      unsigned char status[14];
      if (h >= 0 && rf_get_status(h, status) != RF_OK) results[i] = -1;
      if (h >= 0) rf_exit(h);
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("reader at " + std::to_string(cases[i].reader) + ", wanted " +
                 std::to_string(cases[i].wanted));
    if (cases[i].result == 0) {
      EXPECT_GE(results[i], 0);
    } else {
      EXPECT_EQ(results[i], cases[i].result);
    }
    EXPECT_LT(seconds[i], 10.0);
  }
}

// --- time-outs ---------------------------------------------------------------

// `?timeout=MS` is the time-out for each byte: a reader that never answers
// costs the five reads of the start byte search at MS each.
TEST_F(Net, ReadTimeOutFollowsTheQuery) {
  ASSERT_NO_FATAL_FAILURE(serve({reader(9600), reader(9600), reader(9600)}));
  const struct {
    std::string url;
    double per_byte;
  } cases[] = {
      {server.rfc2217(0, "?timeout=600"), 0.6},
      {server.socket(1, "?timeout=600"), 0.6},
      {server.rfc2217(2), 0.2},
  };
  std::vector<double> seconds(std::size(cases), -1);
  std::vector<int> results(std::size(cases));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    sim(i).inject(velkar::sim::kEveryCommand, {velkar::sim::FaultKind::Silence, 0});
    threads.emplace_back([&, i] {
      const int h = open_device(cases[i].url, 9600);
      if (h < 0) return;
      unsigned char status[14];
      const auto t0 = std::chrono::steady_clock::now();
      results[i] = rf_get_status(h, status);
      seconds[i] = seconds_since(t0);
      rf_exit(h);
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].url);
    ASSERT_GE(seconds[i], 0) << "did not open";
    EXPECT_EQ(results[i], RF_NO_RESPONSE);
    EXPECT_GE(seconds[i], 5 * cases[i].per_byte * 0.95);
    EXPECT_LT(seconds[i], 5 * cases[i].per_byte + 3.0);
  }
}

}  // namespace
