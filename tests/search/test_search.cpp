// The reader search against real lines: simulated readers in velkar-sim
// processes at 9600 and 19200 baud, silent lines, a line that answers text,
// a line another process holds and a path with nothing behind it. The
// search finds exactly the readers at their rates, reports the others with
// their outcomes, leaves every reader at its rate, and costs about one
// probe time. Run under umockdev-run with an empty testbed, so that the
// system lists no ports of its own and only these lines are probed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "tests/search/lines.h"
#include "velkar.h"

namespace {

using namespace velkar_search_test;

std::string temp_dir() {
  std::string tmpl = "/tmp/velkar-search-XXXXXX";
  return ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
}

class Search : public ::testing::Test {
 protected:
  void SetUp() override {
    if (rf_list_ports(nullptr, 0) != 0) {
      GTEST_SKIP() << "the system lists ports of its own, which a search would probe: run under "
                      "umockdev-run";
    }
    dir_ = temp_dir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    if (!dir_.empty()) Process({"rm", "-rf", dir_});
  }

  std::string reader(int baud) {
    const std::string link = dir_ + "/reader" + std::to_string(processes_.size());
    processes_.push_back(std::make_unique<Process>(std::vector<std::string>{
        VELKAR_SIM_PROGRAM, "--baud", std::to_string(baud), "--link", link}));
    EXPECT_TRUE(appears(link)) << link;
    return link;
  }
  std::string line(const std::string& name, const std::string& answer = "") {
    lines_.push_back(std::make_unique<Line>(dir_ + "/" + name, answer));
    EXPECT_FALSE(lines_.back()->path().empty()) << name;
    return lines_.back()->path();
  }
  // A line another process holds, as a terminal program holds its port.
  std::string held() {
    const std::string path = line("held");
    processes_.push_back(
        std::make_unique<Process>(std::vector<std::string>{"flock", path, "sleep", "120"}));
    const auto end = Clock::now() + std::chrono::seconds(10);
    rf_probe_result r{};
    while (rf_probe_device(path.c_str(), &r) != RF_PROBE_BUSY && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(r.outcome, RF_PROBE_BUSY) << "the holder did not take the line";
    return path;
  }

  std::string dir_;
  std::vector<std::unique_ptr<Process>> processes_;
  std::vector<std::unique_ptr<Line>> lines_;
};

double probe_alone(const std::string& device, int outcome) {
  const auto t0 = Clock::now();
  rf_probe_result r{};
  EXPECT_EQ(rf_probe_device(device.c_str(), &r), outcome) << device << ": " << r.detail;
  return seconds_since(t0);
}

TEST_F(Search, FindsExactlyTheReadersAtTheirRatesInAboutOneProbeTime) {
  const std::vector<std::string> devices = {
      reader(9600),  line("silent1"), reader(19200),
      held(),        reader(9600),    line("text", "ERROR\r\n+CME ERROR: 3\r\n"),
      reader(19200), line("silent2")};
  const std::string missing = dir_ + "/missing";
  struct Expect {
    int outcome;
    int baud;
    const char* detail;  // the start of the detail
  };
  const std::map<std::string, Expect> expected = {
      {devices[0], {RF_PROBE_READER, 9600, ""}},
      {devices[1], {RF_PROBE_NO_READER, 0, "nothing came back"}},
      {devices[2], {RF_PROBE_READER, 19200, ""}},
      {devices[3], {RF_PROBE_BUSY, 0, "held by process "}},
      {devices[4], {RF_PROBE_READER, 9600, ""}},
      {devices[5], {RF_PROBE_NO_READER, 0, "bytes came back, but not a reader's answer"}},
      {devices[6], {RF_PROBE_READER, 19200, ""}},
      {devices[7], {RF_PROBE_NO_READER, 0, "nothing came back"}},
      {missing, {RF_PROBE_NO_DEVICE, 0, ""}},
  };

  // The slowest of the eight alone: a line that gives no answer at either
  // rate (silent, or text that is no frame).
  const double slowest = std::max(probe_alone(devices[1], RF_PROBE_NO_READER),
                                  probe_alone(devices[5], RF_PROBE_NO_READER));

  std::vector<const char*> extra;
  for (const std::string& d : devices) extra.push_back(d.c_str());
  const auto t0 = Clock::now();
  rf_probe_result results[8];
  const int n = rf_find_readers(extra.data(), static_cast<int>(extra.size()), results, 8);
  const double together = seconds_since(t0);
  ASSERT_EQ(n, 8);
  for (int i = 0; i < n; ++i) {
    const rf_probe_result& r = results[i];
    EXPECT_EQ(r.device, devices[static_cast<std::size_t>(i)]) << "results in the order given";
    const Expect& e = expected.at(r.device);
    EXPECT_EQ(r.outcome, e.outcome) << r.device << ": " << r.detail;
    EXPECT_EQ(r.baud, e.baud) << r.device;
    EXPECT_EQ(std::string(r.detail).rfind(e.detail, 0), 0u) << r.device << ": " << r.detail;
  }
  std::printf("slowest port alone %.3f s, 8 ports searched %.3f s (%.2f x)\n", slowest, together,
              together / slowest);
  EXPECT_LT(together, 1.5 * slowest);

  // A second search with the devices named twice and a missing path: each
  // probed once, every reader still at the rate it had.
  extra.insert(extra.end(), {devices[0].c_str(), missing.c_str(), devices[2].c_str()});
  rf_probe_result again[12];
  ASSERT_EQ(rf_find_readers(extra.data(), static_cast<int>(extra.size()), again, 12), 9);
  for (int i = 0; i < 9; ++i) {
    const Expect& e = expected.at(again[i].device);
    EXPECT_EQ(again[i].outcome, e.outcome) << again[i].device << ": " << again[i].detail;
    EXPECT_EQ(again[i].baud, e.baud) << again[i].device;
  }
  EXPECT_EQ(std::string(again[8].device), missing);
}

TEST_F(Search, OpensTheOneReaderOnlyWhenItIsOne) {
  // With nothing listed, auto finds no reader; a usb: form matches no port.
  EXPECT_EQ(rf_open_device("auto", 9600), RF_OPEN_ERROR);
  EXPECT_EQ(rf_init_device("usb:0403:6001", 9600), RF_OPEN_ERROR);
  rf_probe_result r{};
  EXPECT_EQ(rf_find_readers(nullptr, 0, &r, 1), 0);
  // A plain path works as it did.
  const std::string path = reader(19200);
  const int h = rf_init_device(path.c_str(), 9600);
  ASSERT_GE(h, 0);
  rf_exit(h);
}

}  // namespace
