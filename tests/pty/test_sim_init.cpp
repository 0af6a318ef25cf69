// rf_init_device against the simulator with real time-outs: the search at
// 9600 and 19200, the baud switch, the confirming probes and the failures.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "sim/simulator.h"
#include "velkar.h"

namespace {

using namespace std::chrono;
using velkar::sim::Fault;
using velkar::sim::FaultKind;

std::unique_ptr<velkar::sim::Simulator> reader_at(int baud) {
  velkar::sim::Options o;
  o.baud = baud;
  auto sim = std::make_unique<velkar::sim::Simulator>(o);
  EXPECT_TRUE(sim->start());
  return sim;
}

struct InitCase {
  int reader;
  int wanted;
};

class InitDevice : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitDevice, FindsSwitchesAndConfirms) {
  const InitCase c = GetParam();
  auto sim = reader_at(c.reader);
  const int handle = rf_init_device(sim->slave_path().c_str(), c.wanted);
  if (c.wanted != 9600 && c.wanted != 19200) {
    EXPECT_EQ(handle, RF_OPEN_ERROR);
    EXPECT_EQ(sim->baud(), c.reader);
    EXPECT_EQ(sim->counters().requests, 1u) << "the probe that found it, no switch frame";
  } else {
    ASSERT_GE(handle, 0);
    EXPECT_EQ(sim->baud(), c.wanted);
    // Search probe, switch, three confirmations.
    EXPECT_EQ(sim->counters().requests, 5u);
    unsigned int serial = 0;
    EXPECT_EQ(rf_card(handle, 1, &serial), RF_OK) << "the link works at the new rate";
    EXPECT_EQ(serial, sim->card_serial());
    rf_exit(handle);
  }
  // Nothing is left open either way.
  const int again = rf_open_device(sim->slave_path().c_str(), c.wanted);
  EXPECT_GE(again, 0);
  if (again >= 0) rf_exit(again);
}

INSTANTIATE_TEST_SUITE_P(Rates, InitDevice,
                         ::testing::Values(InitCase{9600, 9600}, InitCase{9600, 19200},
                                           InitCase{9600, 115200}, InitCase{19200, 9600},
                                           InitCase{19200, 19200}, InitCase{19200, 115200}),
                         [](const ::testing::TestParamInfo<InitCase>& i) {
                           return "Reader" + std::to_string(i.param.reader) + "Wanted" +
                                  std::to_string(i.param.wanted);
                         });

TEST(InitDevice, WorksWithWireTimeAtBothRates) {
  // With each byte taking its time on the line, the reader must still be
  // ready when the first confirming probe comes 300 ms after the switch.
  for (int wanted : {19200, 9600}) {
    velkar::sim::Options o;
    o.baud = 9600;
    o.wire_time = true;
    velkar::sim::Simulator sim(o);
    ASSERT_TRUE(sim.start());
    const int handle = rf_init_device(sim.slave_path().c_str(), wanted);
    EXPECT_GE(handle, 0) << wanted;
    EXPECT_EQ(sim.baud(), wanted);
    if (handle >= 0) rf_exit(handle);
  }
}

TEST(InitDeviceFailures, FailedConfirmingProbeClosesThePortAndStops) {
  auto sim = reader_at(9600);
  // The search probe and the first confirmation pass, the second fails.
  sim->inject(0x13, {FaultKind::None, 0}, 2);
  sim->inject(0x13, {FaultKind::ErrorStatus, 0}, 1);
  EXPECT_EQ(rf_init_device(sim->slave_path().c_str(), 9600), RF_OPEN_ERROR);
  EXPECT_EQ(sim->counters().requests, 4u) << "the third confirmation is not sent";
  const int again = rf_open_device(sim->slave_path().c_str(), 9600);
  EXPECT_GE(again, 0) << "the port was closed";
  if (again >= 0) rf_exit(again);
}

TEST(InitDeviceFailures, SilentReaderFailsInit) {
  auto sim = reader_at(9600);
  sim->inject(velkar::sim::kEveryCommand, {FaultKind::Silence, 0});
  const auto t0 = steady_clock::now();
  EXPECT_EQ(rf_init_device(sim->slave_path().c_str(), 9600), RF_OPEN_ERROR);
  // Two probes of five read time-outs each, no failure pause.
  EXPECT_LT(steady_clock::now() - t0, milliseconds(3500));
  const int again = rf_open_device(sim->slave_path().c_str(), 9600);
  EXPECT_GE(again, 0);
  if (again >= 0) rf_exit(again);
}

TEST(InitDeviceFailures, SilentReaderGivesNoResponseAfterAboutASecondWithoutPause) {
  auto sim = reader_at(9600);
  const int handle = rf_open_device(sim->slave_path().c_str(), 9600);
  ASSERT_GE(handle, 0);
  sim->inject(velkar::sim::kEveryCommand, {FaultKind::Silence, 0});
  const auto t0 = steady_clock::now();
  // rf_halt has the 1000 ms failure pause; a silent reader must not get it.
  EXPECT_EQ(rf_halt(handle), RF_NO_RESPONSE);
  const auto spent = steady_clock::now() - t0;
  EXPECT_GE(spent, milliseconds(900)) << "five read time-outs";
  EXPECT_LT(spent, milliseconds(1800)) << "no failure pause";
  rf_exit(handle);
}

TEST(InitDeviceFailures, MissingDeviceFailsAtOnce) {
  const auto t0 = steady_clock::now();
  EXPECT_EQ(rf_init_device("/dev/velkar-no-such-device", 9600), RF_OPEN_ERROR);
  // A probe sent anyway would cost a second of read time-outs; the bound
  // leaves a busy machine room below that.
  EXPECT_LT(steady_clock::now() - t0, milliseconds(500));
}

}  // namespace
