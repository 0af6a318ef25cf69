// velkar.dll on Windows: binding by name and by ordinal, and the Win32
// port backend against the simulator on COM ports (under wine, COM ports
// mapped to pseudo-terminals; see run-integration.sh).
//
// Environment (the card in both readers has serial bytes 13 11 00 A7):
//   VELKAR_TEST_PORT_9600   port index whose reader listens at 9600 baud
//   VELKAR_TEST_PORT_19200  port index whose reader listens at 19200 baud,
//                           10 or above so that "\\.\com%d" is used
// The port tests are skipped, saying so, when these are not set.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velkar.h"
#include "windows_exports.h"  // kExports, from api/exports.txt

namespace {

bool under_wine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// -1 when the variable is missing.
int port_from_env(const char* variable) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return -1;
  return std::atoi(text);
}

std::string com_name(int port) { return "COM" + std::to_string(port + 1); }

TEST(Exports, EveryFunctionBindsByNameAndByOrdinal) {
  HMODULE dll = LoadLibraryA("velkar");
  ASSERT_NE(dll, nullptr) << "velkar.dll does not load by its module name";
  for (const auto& e : kExports) {
    const FARPROC by_name = GetProcAddress(dll, e.name);
    const FARPROC by_ordinal = GetProcAddress(dll, MAKEINTRESOURCEA(static_cast<WORD>(e.ordinal)));
    EXPECT_NE(by_name, nullptr) << e.name;
    EXPECT_EQ(by_name, by_ordinal) << e.name << " is not at ordinal " << e.ordinal;
    // Exported undecorated only: no "rf_init@8" beside "rf_init".
    for (int size = 0; size <= 64; size += 4) {
      const std::string decorated = std::string(e.name) + "@" + std::to_string(size);
      EXPECT_EQ(GetProcAddress(dll, decorated.c_str()), nullptr) << decorated;
    }
  }
  const WORD past_last = static_cast<WORD>(kExports[kExportCount - 1].ordinal + 1);
  EXPECT_EQ(GetProcAddress(dll, MAKEINTRESOURCEA(past_last)), nullptr);

  // A function bound by ordinal is the function: rf_lib_ver (21) touches
  // no port.
  using LibVer = int(VELKAR_CALL*)(char*);
  const auto lib_ver =
      reinterpret_cast<LibVer>(reinterpret_cast<void*>(GetProcAddress(dll, MAKEINTRESOURCEA(21))));
  ASSERT_NE(lib_ver, nullptr);
  char version[16];
  EXPECT_EQ(lib_ver(version), RF_OK);
  EXPECT_STREQ(version, "ZAV_K8LIB_V3.00");
  FreeLibrary(dll);
}

class ComPort : public ::testing::Test {
 protected:
  void SetUp() override {
    if (port_9600 < 0 || port_19200 < 0) {
      GTEST_SKIP() << "VELKAR_TEST_PORT_9600 / VELKAR_TEST_PORT_19200 not set: "
                      "no simulator on a COM port (run-integration.sh sets them)";
    }
  }

  // Commands that need the reader to answer at the line rate in force.
  // The card's serial number (run-integration.sh gives it to the
  // simulator) holds 0x13, 0x11 and 0x00, which a port with software flow
  // control or null stripping would swallow, and the start byte 0xA7.
  static void expect_reader_answers(int handle) {
    unsigned char status[14];
    EXPECT_EQ(rf_get_status(handle, status), RF_OK);
    EXPECT_EQ(rf_beep(handle, 10), RF_OK);
    unsigned int serial = 0;
    EXPECT_EQ(rf_card(handle, 1, &serial), RF_OK);
    EXPECT_EQ(serial, 0xA7001113u);
  }

  const int port_9600 = port_from_env("VELKAR_TEST_PORT_9600");
  const int port_19200 = port_from_env("VELKAR_TEST_PORT_19200");
};

TEST_F(ComPort, InitFindsTheReaderAt9600) {
  const int handle = rf_init(port_9600, 9600);
  ASSERT_GE(handle, 0) << com_name(port_9600);
  expect_reader_answers(handle);
  EXPECT_EQ(rf_exit(handle), 1);
}

TEST_F(ComPort, InitFindsTheReaderAt19200OnADeviceNamespaceName) {
  ASSERT_GE(port_19200, 9) << "the port must be COM10 or above";
  const int handle = rf_init(port_19200, 19200);
  ASSERT_GE(handle, 0) << com_name(port_19200);
  expect_reader_answers(handle);
  EXPECT_EQ(rf_exit(handle), 1);
}

TEST_F(ComPort, InitSwitchesTheReaderAndThePortToTheWantedRate) {
  // Up from 9600 to 19200 and back; rf_open, which negotiates nothing,
  // shows where the reader stands afterwards.
  for (const int rate : {19200, 9600}) {
    SCOPED_TRACE(rate);
    const int handle = rf_init(port_9600, rate);
    ASSERT_GE(handle, 0);
    expect_reader_answers(handle);
    rf_exit(handle);

    const int at_rate = rf_open(port_9600, rate);
    ASSERT_GE(at_rate, 0);
    expect_reader_answers(at_rate);
    rf_exit(at_rate);

    const int other = rf_open(port_9600, rate == 9600 ? 19200 : 9600);
    ASSERT_GE(other, 0);
    unsigned char status[14];
    EXPECT_NE(rf_get_status(other, status), RF_OK) << "the reader answered at the wrong rate";
    rf_exit(other);
  }
}

TEST_F(ComPort, PortIsSetAsTheLibraryNeedsIt) {
  const int handle = rf_open(port_9600, 19200);
  ASSERT_GE(handle, 0);
  // The handle is the Win32 handle, carried in an int.
  const HANDLE h = reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle));
  COMMTIMEOUTS t{};
  ASSERT_TRUE(GetCommTimeouts(h, &t));
  EXPECT_EQ(t.ReadIntervalTimeout, 5u);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 200u);
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 1000u);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(GetCommState(h, &dcb));
  EXPECT_EQ(dcb.BaudRate, 19200u);
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.Parity, NOPARITY);
  EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
  // Software flow control would swallow 0x11 and 0x13, command codes and
  // data bytes alike (run-integration.sh leaves it on in the pty).
  EXPECT_FALSE(dcb.fOutX);
  EXPECT_FALSE(dcb.fInX);
  EXPECT_EQ(rf_exit(handle), 1);
}

TEST_F(ComPort, ACardSessionThroughThePort) {
  const int h = rf_init(port_9600, 9600);
  ASSERT_GE(h, 0);
  static const unsigned char kKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Bytes the line must carry untouched: flow-control characters, the start
  // byte, zeros.
  static const unsigned char kData[16] = {0x11, 0x13, 0xA7, 0x00, 0xFF, 0x0D, 0x0A, 0x1A,
                                          0x7F, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  unsigned int serial = 0;
  ASSERT_EQ(rf_card(h, 1, &serial), RF_OK);
  ASSERT_EQ(rf_load_key(h, 0, 1, kKey), RF_OK);
  ASSERT_EQ(rf_authentication(h, 0, 1), RF_OK);
  ASSERT_EQ(rf_write(h, 4, kData), RF_OK);
  unsigned char back[16] = {};
  ASSERT_EQ(rf_read(h, 4, back), RF_OK);
  EXPECT_EQ(std::memcmp(back, kData, sizeof kData), 0);
  ASSERT_EQ(rf_initval(h, 5, 1000), RF_OK);
  ASSERT_EQ(rf_decrement(h, 5, 1), RF_OK);
  ASSERT_EQ(rf_transfer(h, 5), RF_OK);
  int value = 0;
  ASSERT_EQ(rf_readval(h, 5, &value), RF_OK);
  EXPECT_EQ(value, 999);
  unsigned int serial_out = 0;
  ASSERT_EQ(rf_HL_read(h, 1, 4, serial, back, &serial_out), RF_OK);
  EXPECT_EQ(serial_out, serial);
  // A block the sector's key does not open fails with the read failure code.
  EXPECT_EQ(rf_read(h, 8, back), RF_READ_ERROR);
  EXPECT_EQ(rf_exit(h), 1);
}

TEST_F(ComPort, OpenDeviceTakesBothNameForms) {
  const std::string plain = com_name(port_9600);
  const std::string spaced = "\\\\.\\" + com_name(port_19200);
  for (const auto& [name, rate] : {std::pair{plain, 9600}, std::pair{spaced, 19200}}) {
    SCOPED_TRACE(name);
    const int handle = rf_open_device(name.c_str(), rate);
    ASSERT_GE(handle, 0);
    expect_reader_answers(handle);
    EXPECT_EQ(rf_exit(handle), 1);
  }
}

TEST_F(ComPort, OpenTakesAnyRate) {
  // The rate is the caller's business: a rate the driver may refuse still
  // gives the handle.
  for (const int rate : {12345, 0, -5, 2000000}) {
    const int handle = rf_open(port_9600, rate);
    EXPECT_GE(handle, 0) << rate;
    if (handle >= 0) rf_exit(handle);
  }
}

TEST_F(ComPort, ReadWithNothingArrivingWaitsForItsTimeOut) {
  const int handle = rf_open(port_9600, 9600);
  ASSERT_GE(handle, 0);
  // GetSN sends nothing, so the reader sends nothing: five reads of one
  // byte, each ending at the 200 ms read time-out.
  unsigned int serial = 0x5A5A5A5Au;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(GetSN(handle, &serial), RF_NO_RESPONSE);
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  EXPECT_EQ(serial, 0x5A5A5A5Au);
  EXPECT_GE(spent, 800) << "the reads did not wait for their time-out";
  EXPECT_LT(spent, 10000) << "a read blocked past its time-out";
  rf_exit(handle);
}

TEST_F(ComPort, SecondOpenOfAHeldPortIsRefused) {
  const int first = rf_open(port_9600, 9600);
  ASSERT_GE(first, 0);
  const int second = rf_open(port_9600, 9600);
  if (under_wine()) {
    if (second >= 0) rf_exit(second);
    rf_exit(first);
    GTEST_SKIP() << "wine does not refuse a second open of a serial port, "
                    "so the exclusive open can only be checked on Windows";
  }
  EXPECT_EQ(second, RF_OPEN_ERROR);
  if (second >= 0) rf_exit(second);
  rf_exit(first);
}

TEST(Open, PortsThatDoNotExistAreOpenErrors) {
  // COM0 and COM-4 (indexes -1 and -5), a high port nobody maps, an
  // unknown name, and an index whose name does not fit.
  for (const int port : {-1, -5, 199, 2147483647}) {
    EXPECT_EQ(rf_open(port, 9600), RF_OPEN_ERROR) << port;
    EXPECT_EQ(rf_init(port, 9600), RF_OPEN_ERROR) << port;
  }
  EXPECT_EQ(rf_open_device("velkar-no-such-port", 9600), RF_OPEN_ERROR);
  EXPECT_EQ(rf_open_device("", 9600), RF_OPEN_ERROR);
  EXPECT_EQ(rf_open_device(nullptr, 9600), RF_OPEN_ERROR);
}

TEST(Open, AFileIsNotASerialPort) {
  // A name that leads to a disk file must not open: frames written there
  // would overwrite it.
  char dir[MAX_PATH];
  char path[MAX_PATH];
  ASSERT_NE(GetTempPathA(MAX_PATH, dir), 0u);
  ASSERT_NE(GetTempFileNameA(dir, "vlk", 0, path), 0u);
  {
    FILE* f = std::fopen(path, "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("keep", f);
    std::fclose(f);
  }
  EXPECT_EQ(rf_open_device(path, 9600), RF_OPEN_ERROR);
  EXPECT_EQ(rf_init_device(path, 9600), RF_OPEN_ERROR);
  char back[8] = {};
  FILE* f = std::fopen(path, "rb");
  ASSERT_NE(f, nullptr);
  const std::size_t n = std::fread(back, 1, sizeof back, f);
  std::fclose(f);
  DeleteFileA(path);
  EXPECT_EQ(std::string(back, n), "keep");
}

}  // namespace
