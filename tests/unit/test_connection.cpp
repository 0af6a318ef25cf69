// Opening a connection over the scripted port: rf_open, rf_exit, and
// rf_init's search, baud switch and confirmation, with every pause and every
// path that must leave the port closed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/velkar.h"
#include "tests/support/scripted_port.h"

namespace {

using namespace velkar::testing;
using Pauses = std::vector<std::uint32_t>;

const Bytes kProbe = bytes("A7 03 13 30 30 B7");
const Bytes kSwitchTo9600 = bytes("A7 02 15 00 B0");
const Bytes kSwitchTo19200 = bytes("A7 02 15 01 B1");

// A reader that listens at one rate, answers probes sent at that rate and
// follows the baud switch. Probe number `bad_probe` (counting from 1, among
// those it hears) gets `bad_answer` instead.
struct Reader {
  explicit Reader(int at_rate, int bad = 0, Bytes answer = {})
      : rate(at_rate), bad_probe(bad), bad_answer(std::move(answer)) {}
  int rate;
  int bad_probe;
  Bytes bad_answer;
  int probes_heard = 0;
  std::vector<int> probe_rates;  // line rate of every probe the port sent

  ScriptedPort::Responder responder() {
    return [this](const Bytes& request, int line_rate) -> Bytes {
      if (request[2] == 0x13) probe_rates.push_back(line_rate);
      if (line_rate != rate) return {};  // unreadable at the wrong rate
      if (request == kSwitchTo9600) rate = 9600;
      if (request == kSwitchTo19200) rate = 19200;
      if (request != kProbe) return {};
      if (++probes_heard == bad_probe) return bad_answer;
      return ok_response({0x30, 0x30});
    };
  }
};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct InitCase {
  const char* name;
  int reader_rate;
  int wanted;
  Bytes written;
  std::vector<int> probe_rates;
  Pauses pauses;
  std::int64_t duration_ms;
};

class InitFindsReader : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitFindsReader, SwitchesAndConfirms) {
  const InitCase& c = GetParam();
  ScriptedPort port(3);
  Reader reader{c.reader_rate};
  port.respond_with(reader.responder());

  const int handle = rf_init(3, c.wanted);
  EXPECT_EQ(handle, ScriptedPort::kHandle);
  EXPECT_TRUE(port.is_open());
  EXPECT_EQ(port.written(), c.written);
  EXPECT_EQ(reader.probe_rates, c.probe_rates);
  EXPECT_EQ(port.pauses(), c.pauses);
  EXPECT_EQ(port.now_ms(), c.duration_ms);
  EXPECT_EQ(port.rate(), c.wanted);
  EXPECT_EQ(reader.rate, c.wanted);
  EXPECT_EQ(rf_exit(handle), 1);
  EXPECT_FALSE(port.is_open());
}

const Pauses kSuccessPauses{100, 300, 50, 50, 50};

INSTANTIATE_TEST_SUITE_P(
    Rates, InitFindsReader,
    ::testing::Values(InitCase{"at9600_want9600",
                               9600,
                               9600,
                               concat({kProbe, kSwitchTo9600, kProbe, kProbe, kProbe}),
                               {9600, 9600, 9600, 9600},
                               kSuccessPauses,
                               550},
                      InitCase{"at9600_want19200",
                               9600,
                               19200,
                               concat({kProbe, kSwitchTo19200, kProbe, kProbe, kProbe}),
                               {9600, 19200, 19200, 19200},
                               kSuccessPauses,
                               550},
                      // The silent probe at 9600 costs five read time-outs and no failure
                      // pause.
                      InitCase{"at19200_want9600",
                               19200,
                               9600,
                               concat({kProbe, kProbe, kSwitchTo9600, kProbe, kProbe, kProbe}),
                               {9600, 19200, 9600, 9600, 9600},
                               kSuccessPauses,
                               1000 + 550},
                      InitCase{"at19200_want19200",
                               19200,
                               19200,
                               concat({kProbe, kProbe, kSwitchTo19200, kProbe, kProbe, kProbe}),
                               {9600, 19200, 19200, 19200, 19200},
                               kSuccessPauses,
                               1000 + 550}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Init, SwitchFrameIsWrittenAtTheRateTheReaderWasFoundAt) {
  ScriptedPort port;
  Reader reader{19200};
  port.respond_with(reader.responder());
  ASSERT_GE(rf_init(0, 9600), 0);
  // Find the switch frame's first byte and the rate in force when it went.
  int rate = 0;
  std::size_t writes = 0;
  for (const Event& e : port.events()) {
    if (e.kind == Event::SetRate || e.kind == Event::Open) rate = e.value;
    if (e.kind == Event::Write && ++writes == 2 * kProbe.size() + 1) break;
  }
  EXPECT_EQ(rate, 19200);
}

// The port operations in order, reads left out and runs of writes counted.
std::vector<std::string> steps(const std::vector<Event>& events) {
  std::vector<std::string> out;
  int writes = 0;
  for (const Event& e : events) {
    if (e.kind == Event::Write || e.kind == Event::WriteFailed) {
      ++writes;
      continue;
    }
    if (writes > 0) out.push_back("write " + std::to_string(writes));
    writes = 0;
    switch (e.kind) {
      case Event::Open: out.push_back("open " + std::to_string(e.value)); break;
      case Event::SetTimeouts: out.push_back("timeouts"); break;
      case Event::SetRate: out.push_back("rate " + std::to_string(e.value)); break;
      case Event::Purge: out.push_back("purge"); break;
      case Event::Drain: out.push_back("drain"); break;
      case Event::Pause: out.push_back("pause " + std::to_string(e.value)); break;
      case Event::Close: out.push_back("close"); break;
      default: break;
    }
  }
  if (writes > 0) out.push_back("write " + std::to_string(writes));
  return out;
}

TEST(Init, StepsComeInOrder) {
  ScriptedPort port;
  Reader reader{19200};
  port.respond_with(reader.responder());
  ASSERT_EQ(rf_init(0, 19200), ScriptedPort::kHandle);
  const std::vector<std::string> probe{"purge", "write 6"};
  std::vector<std::string> expected{"open 19200", "timeouts", "purge", "rate 9600"};
  expected.insert(expected.end(), probe.begin(), probe.end());
  expected.push_back("rate 19200");
  expected.insert(expected.end(), probe.begin(), probe.end());
  // The 300 ms count from the switch frame's end on the wire: the drain.
  for (const char* s : {"pause 100", "write 5", "drain", "pause 300", "rate 19200"}) {
    expected.push_back(s);
  }
  for (int i = 0; i < 3; ++i) {
    expected.insert(expected.end(), probe.begin(), probe.end());
    expected.push_back("pause 50");
  }
  EXPECT_EQ(steps(port.events()), expected);
  EXPECT_EQ(port.write_requests(), 6u) << "one write request per frame";
}

// Neither the probe nor the switch frame checks its writes: a byte that
// does not go leaves the reader to answer or not.
TEST(Init, ProbeByteNotWrittenCostsTheReadTimeouts) {
  ScriptedPort port;
  Reader reader{9600};
  port.respond_with(reader.responder());
  port.fail_write(kProbe.size() - 1);  // the first probe's check byte
  EXPECT_EQ(rf_init(0, 9600), RF_OPEN_ERROR);
  EXPECT_EQ(port.count(Event::WriteFailed), 1u);
  EXPECT_EQ(port.count(Event::ReadTimeout), 10u);  // the reader heard no probe at either rate
  EXPECT_EQ(port.now_ms(), 2 * 5 * 200);
  EXPECT_FALSE(port.is_open());
}

TEST(Init, SwitchFrameByteNotWrittenGoesOnToConfirm) {
  ScriptedPort port;
  Reader reader{9600};
  port.respond_with(reader.responder());
  port.fail_write(kProbe.size() + kSwitchTo9600.size() - 1);  // the switch frame's check byte
  EXPECT_EQ(rf_init(0, 9600), ScriptedPort::kHandle);         // the reader stayed at 9600
  EXPECT_EQ(port.count(Event::WriteFailed), 1u);
  EXPECT_EQ(port.written(), concat({kProbe, Bytes(kSwitchTo9600.begin(), kSwitchTo9600.end() - 1),
                                    kProbe, kProbe, kProbe}));
  EXPECT_EQ(port.pauses(), kSuccessPauses);
}

TEST(Init, UnsupportedRateClosesWithoutSwitchFrame) {
  ScriptedPort port;
  Reader reader{9600};
  port.respond_with(reader.responder());
  EXPECT_EQ(rf_init(0, 115200), RF_OPEN_ERROR);
  EXPECT_FALSE(port.is_open());
  EXPECT_EQ(port.written(), kProbe);
  EXPECT_TRUE(port.pauses().empty());
}

struct ConfirmFailure {
  const char* name;
  Bytes answer;
  std::int64_t probe_cost_ms;  // what the failing probe itself costs
};

class InitConfirmationFails : public ::testing::TestWithParam<ConfirmFailure> {};

TEST_P(InitConfirmationFails, ClosesAsSoonAsTheProbeEnds) {
  ScriptedPort port;
  // Probe 1 finds the reader, probe 2 is the first confirmation, probe 3
  // the second.
  Reader reader{9600, 3, GetParam().answer};
  port.respond_with(reader.responder());
  EXPECT_EQ(rf_init(0, 9600), RF_OPEN_ERROR);
  EXPECT_FALSE(port.is_open());
  EXPECT_EQ(port.count(Event::Close), 1u);
  EXPECT_EQ(port.written(), concat({kProbe, kSwitchTo9600, kProbe, kProbe}));  // no third
  EXPECT_EQ(port.now_ms(), 100 + 300 + 50 + GetParam().probe_cost_ms);
  EXPECT_EQ(port.events().back().kind, Event::Close);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, InitConfirmationFails,
    ::testing::Values(ConfirmFailure{"status_1", response({0x01, 0x00}), 1000},
                      ConfirmFailure{"wrong_check", bytes("A7 02 00 00 A4"), 1000},
                      ConfirmFailure{"silent", {}, 5 * 200},
                      // The status never comes: the probe's body fill makes it fail.
                      ConfirmFailure{"truncated", bytes("A7 02"), 3 * 200 + 1000},
                      // Only the check byte is missing, and the bytes that came
                      // would pass with a zero in its place: the 0x20 fill fails it.
                      ConfirmFailure{"check_byte_missing", bytes("A7 02 00 A5"), 200 + 1000},
                      // A 0x20 lost from the body: the fill stands in for it and the
                      // check byte matches, but a byte that never came fails the frame.
                      ConfirmFailure{"fill_byte_missing", bytes("A7 03 00 20 A4"), 200 + 1000}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Init, NoReaderAtEitherRateClosesThePort) {
  ScriptedPort port;
  EXPECT_EQ(rf_init(0, 9600), RF_OPEN_ERROR);
  EXPECT_FALSE(port.is_open());
  EXPECT_EQ(port.written(), concat({kProbe, kProbe}));
  EXPECT_TRUE(port.pauses().empty());
  EXPECT_EQ(port.now_ms(), 2 * 5 * 200);
}

TEST(Init, BadFrameAtBothRatesCostsTheFailurePauseTwice) {
  ScriptedPort port;
  port.respond_with([](const Bytes&, int) { return response({0x05, 0x00}); });
  EXPECT_EQ(rf_init(0, 9600), RF_OPEN_ERROR);
  EXPECT_EQ(port.pauses(), (Pauses{1000, 1000}));
  EXPECT_FALSE(port.is_open());
}

TEST(Init, MissingDeviceFailsAtOnce) {
  ScriptedPort port;
  port.set_present(false);
  EXPECT_EQ(rf_init(0, 9600), RF_OPEN_ERROR);
  EXPECT_EQ(rf_init_device(ScriptedPort::kDevice, 9600), RF_OPEN_ERROR);
  EXPECT_TRUE(port.events().empty());
  EXPECT_EQ(port.now_ms(), 0);
}

TEST(Init, OtherPortIndexIsAnotherDevice) {
  ScriptedPort port(4);
  EXPECT_EQ(rf_init(3, 9600), RF_OPEN_ERROR);
  EXPECT_EQ(rf_open(5, 9600), RF_OPEN_ERROR);
  EXPECT_TRUE(port.events().empty());
}

TEST(Open, SetsTimeoutsPurgesAndSendsNothing) {
  ScriptedPort port(1);
  const int handle = rf_open(1, 4800);
  ASSERT_EQ(handle, ScriptedPort::kHandle);
  ASSERT_EQ(port.events().size(), 3u);
  EXPECT_EQ(port.events()[0].kind, Event::Open);
  EXPECT_EQ(port.events()[0].value, 4800);
  EXPECT_EQ(port.events()[1].kind, Event::SetTimeouts);
  EXPECT_EQ(port.events()[2].kind, Event::Purge);
  EXPECT_TRUE(port.written().empty());
  EXPECT_EQ(port.now_ms(), 0);
}

TEST(Open, AnyRateIsPassedOn) {
  for (int baud : {0, -1, 123456789}) {
    ScriptedPort port;
    EXPECT_EQ(rf_open(0, baud), ScriptedPort::kHandle) << baud;
    EXPECT_EQ(port.rate(), baud);
  }
}

TEST(Open, DeviceHeldOpenIsRefused) {
  ScriptedPort port;
  ASSERT_EQ(port.open(), ScriptedPort::kHandle);
  EXPECT_EQ(rf_open(0, 9600), RF_OPEN_ERROR);
  EXPECT_EQ(rf_open_device(ScriptedPort::kDevice, 9600), RF_OPEN_ERROR);
  EXPECT_EQ(rf_init(0, 9600), RF_OPEN_ERROR);
  EXPECT_TRUE(port.is_open());
}

TEST(Open, MissingOrEmptyDeviceNameIsRefusedWithoutOpening) {
  ScriptedPort port;
  EXPECT_EQ(rf_open_device(nullptr, 9600), RF_OPEN_ERROR);
  EXPECT_EQ(rf_open_device("", 9600), RF_OPEN_ERROR);
  EXPECT_EQ(rf_init_device(nullptr, 9600), RF_OPEN_ERROR);
  EXPECT_EQ(rf_init_device("", 9600), RF_OPEN_ERROR);
  EXPECT_EQ(rf_open_device("other", 9600), RF_OPEN_ERROR);
  EXPECT_TRUE(port.events().empty());
}

TEST(Exit, ReturnsOneWhateverTheClose) {
  ScriptedPort port;
  const int handle = port.open();
  EXPECT_EQ(rf_exit(handle), 1);
  EXPECT_EQ(rf_exit(handle), 1);  // already closed, and its number given to nothing since
  EXPECT_EQ(rf_exit(-1), 1);
  EXPECT_EQ(port.count(Event::Close), 1u);
}

}  // namespace
