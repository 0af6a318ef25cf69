// The reader search and the device forms under wine, against the readers
// run-integration.sh maps to COM ports:
//   VELKAR_TEST_PORT_9600   port index whose reader listens at 9600 baud
//   VELKAR_TEST_PORT_19200  port index whose reader listens at 19200 baud
// With the mapped names as extra devices the search finds both readers at
// their rates; a usb: form finds no port where the system lists no USB
// ports, and says why a device is missing or is not a serial port.
#include <gtest/gtest.h>
#include <velkar.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int index_from_env(const char* variable) {
  const char* text = std::getenv(variable);
  return text == nullptr || *text == '\0' ? -1 : std::atoi(text);
}

// The name a port index goes by, as rf_open forms it.
std::string name_of(int port) {
  const int n = port + 1;
  return n <= 9 ? "COM" + std::to_string(n) : "\\\\.\\COM" + std::to_string(n);
}

TEST(ComSearch, FindsTheMappedReadersAtTheirRates) {
  const int at_9600 = index_from_env("VELKAR_TEST_PORT_9600");
  const int at_19200 = index_from_env("VELKAR_TEST_PORT_19200");
  if (at_9600 < 0 || at_19200 < 0) GTEST_SKIP() << "no simulated readers mapped";
  const std::string a = name_of(at_9600);
  const std::string b = name_of(at_19200);
  const char* extra[] = {a.c_str(), b.c_str()};
  std::vector<rf_probe_result> results(64);
  const int n = rf_find_readers(extra, 2, results.data(), static_cast<int>(results.size()));
  ASSERT_GE(n, 2);
  ASSERT_LE(n, static_cast<int>(results.size()));
  int found_9600 = 0;
  int found_19200 = 0;
  for (int i = 0; i < n; ++i) {
    const rf_probe_result& r = results[static_cast<std::size_t>(i)];
    std::printf("%s: outcome %d, %d baud, %s\n", r.device, r.outcome, r.baud, r.detail);
    // The listing may name the same port as COMn: either name counts.
    const std::string d = r.device;
    const bool is_a = d == a || d == "COM" + std::to_string(at_9600 + 1);
    const bool is_b = d == b || d == "COM" + std::to_string(at_19200 + 1);
    if (is_a) {
      EXPECT_EQ(r.outcome, RF_PROBE_READER) << d << ": " << r.detail;
      EXPECT_EQ(r.baud, 9600) << d;
      ++found_9600;
    }
    if (is_b) {
      EXPECT_EQ(r.outcome, RF_PROBE_READER) << d << ": " << r.detail;
      EXPECT_EQ(r.baud, 19200) << d;
      ++found_19200;
    }
  }
  EXPECT_GE(found_9600, 1);
  EXPECT_GE(found_19200, 1);

  // The probe leaves the reader at its rate: a start at its own rate works.
  const int h = rf_init_device(b.c_str(), 19200);
  ASSERT_GE(h, 0);
  rf_exit(h);
}

TEST(ComSearch, UsbFormWithoutUsbPortsAndWhyADeviceDoesNotOpen) {
  // Wine lists no USB ports, so no usb: string names one.
  EXPECT_EQ(rf_open_device("usb:0403:6001", 9600), RF_OPEN_ERROR);
  EXPECT_EQ(rf_init_device("usb:0403:6001:A1", 9600), RF_OPEN_ERROR);
  rf_probe_result r{};
  EXPECT_EQ(rf_probe_device("usb:0403:6001", &r), RF_PROBE_NO_DEVICE) << r.detail;
  EXPECT_EQ(rf_probe_device("usb:0403", &r), RF_PROBE_BAD_NAME) << r.detail;
  EXPECT_EQ(rf_probe_device("COM199", &r), RF_PROBE_NO_DEVICE) << r.detail;
  EXPECT_EQ(rf_probe_device("socket://nowhere", &r), RF_PROBE_BAD_NAME) << r.detail;

  char dir[MAX_PATH];
  char path[MAX_PATH];
  ASSERT_NE(GetTempPathA(MAX_PATH, dir), 0u);
  ASSERT_NE(GetTempFileNameA(dir, "vlk", 0, path), 0u);
  EXPECT_EQ(rf_probe_device(path, &r), RF_PROBE_NOT_SERIAL) << r.detail;
  DeleteFileA(path);
}

}  // namespace
