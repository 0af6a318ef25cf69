// The fixture of the network port tests: simulated readers on their own
// pseudo-terminals behind a ser2net of the test's own, started fresh for
// each test so that no test meets a device another one just closed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sim/simulator.h"
#include "tests/net/ser2net.h"
#include "tests/pty/sim_helpers.h"  // eventually()

namespace velkar::nettest {

using simtest::eventually;

class Net : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Ser2net::program().empty()) {
      GTEST_SKIP() << "ser2net is not installed (Debian package ser2net, which "
                      "scripts/check.d/10-build-and-test.sh installs)";
    }
  }

  // One simulator per entry of `options` (its `baud` is the rate the
  // reader starts at), ser2net serving each at `server_rates` (the
  // reader's own rate where none is given).
  void serve(const std::vector<sim::Options>& options, std::vector<int> server_rates = {}) {
    std::vector<Device> devices;
    for (std::size_t i = 0; i < options.size(); ++i) {
      sims.push_back(std::make_unique<sim::Simulator>(options[i]));
      ASSERT_TRUE(sims.back()->start()) << "simulator " << i;
      devices.push_back(
          {sims.back()->slave_path(), i < server_rates.size() ? server_rates[i] : options[i].baud});
    }
    const std::string error = server.start(devices);
    ASSERT_EQ(error, "");
  }
  void serve_rates(const std::vector<int>& reader_rates, std::vector<int> server_rates = {}) {
    std::vector<sim::Options> options;
    for (int r : reader_rates) {
      sim::Options o;
      o.baud = r;
      options.push_back(o);
    }
    serve(options, std::move(server_rates));
  }

  sim::Simulator& sim(std::size_t i = 0) { return *sims.at(i); }

  // Declared before the server, so the server ends first: it never sees
  // its devices go away under it.
  std::vector<std::unique_ptr<sim::Simulator>> sims;
  Ser2net server;
};

}  // namespace velkar::nettest
