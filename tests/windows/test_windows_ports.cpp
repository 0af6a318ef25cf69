// The port listing under Windows (wine): the COM ports that
// run-integration.sh maps to simulated readers must be listed, under the
// names rf_open_device opens.
#include <gtest/gtest.h>
#include <velkar.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<rf_port_info> listed() {
  const int count = rf_list_ports(nullptr, 0);
  EXPECT_GE(count, 0);
  std::vector<rf_port_info> ports(static_cast<std::size_t>(count < 0 ? 0 : count));
  EXPECT_EQ(rf_list_ports(ports.data(), count), count);
  return ports;
}

TEST(PortList, CountsAndRefusesBadArguments) {
  const std::vector<rf_port_info> ports = listed();
  EXPECT_EQ(rf_list_ports(nullptr, 1), RF_PARAM_ERROR);
  rf_port_info one;
  EXPECT_EQ(rf_list_ports(&one, -1), RF_PARAM_ERROR);
  for (const auto& p : ports) {
    SCOPED_TRACE(p.device);
    // Every listed name is a COM name in the form CreateFile opens.
    const std::string name = p.device;
    const bool plain = name.size() == 4 && name.rfind("COM", 0) == 0;
    const bool spaced = name.rfind("\\\\.\\COM", 0) == 0 && name.size() >= 9;
    EXPECT_TRUE(plain || spaced);
  }
}

TEST(PortList, ListsTheComPortsMappedToReaders) {
  const char* low = std::getenv("VELKAR_TEST_PORT_9600");
  const char* high = std::getenv("VELKAR_TEST_PORT_19200");
  if (low == nullptr || high == nullptr) {
    GTEST_SKIP() << "VELKAR_TEST_PORT_9600 / VELKAR_TEST_PORT_19200 not set: "
                    "no simulator on a COM port (run-integration.sh sets them)";
  }
  const int low_n = std::atoi(low) + 1;
  const int high_n = std::atoi(high) + 1;
  ASSERT_GE(high_n, 10) << "the 19200 reader's port must be COM10 or above";
  const struct {
    std::string device;
    int rate;
  } mapped[] = {{"COM" + std::to_string(low_n), 9600},
                {"\\\\.\\COM" + std::to_string(high_n), 19200}};

  const std::vector<rf_port_info> ports = listed();
  std::string names;
  for (const auto& p : ports) names += std::string(" ") + p.device;
  for (const auto& m : mapped) {
    SCOPED_TRACE(m.device);
    const rf_port_info* found = nullptr;
    for (const auto& p : ports) {
      if (m.device == p.device) found = &p;
    }
    ASSERT_NE(found, nullptr) << "listed:" << names;
    EXPECT_EQ(found->vid, -1);
    EXPECT_EQ(found->pid, -1);
    // The listed name opens the port, and the reader behind it answers.
    const int handle = rf_open_device(found->device, m.rate);
    ASSERT_GE(handle, 0);
    unsigned char status[14];
    EXPECT_EQ(rf_get_status(handle, status), RF_OK);
    EXPECT_EQ(rf_exit(handle), 1);
  }
  // Sorted by number: COM7 before COM12.
  std::size_t at_low = ports.size();
  std::size_t at_high = ports.size();
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (mapped[0].device == ports[i].device) at_low = i;
    if (mapped[1].device == ports[i].device) at_high = i;
  }
  EXPECT_LT(at_low, at_high);
}

}  // namespace
