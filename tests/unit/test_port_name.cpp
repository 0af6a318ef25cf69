// Port names formatted from a port index, for every platform's naming.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "port/port_name.h"

namespace {

using velkar::port::format_com_name;
using velkar::port::format_posix_name;
using velkar::port::kComNameSize;

struct ComCase {
  int port;
  bool ok;
  const char* name;
};

TEST(PortName, WindowsNames) {
  const ComCase cases[] = {
      {0, true, "com1"},
      {8, true, "com9"},
      {9, true, "\\\\.\\com10"},  // the device namespace from COM10 on
      {10, true, "\\\\.\\com11"},
      {-1, true, "com0"},
      {-5, true, "com-4"},
      {9998, true, "\\\\.\\com9999"},  // the longest that fits
      {9999, false, ""},               // would need a 13th character
      {-10000000, true, "com-9999999"},
      {-100000000, false, ""},
      {INT_MAX, false, ""},  // port + 1 must not overflow
      {INT_MIN, false, ""},
  };
  for (const ComCase& c : cases) {
    char name[kComNameSize];
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(format_com_name(c.port, name), c.ok) << c.port;
    EXPECT_EQ(std::string(name), c.name) << c.port;
  }
}

TEST(PortName, PosixNames) {
  char name[32];
  ASSERT_TRUE(format_posix_name(0, name, sizeof name));
  EXPECT_STREQ(name, "/dev/ttyS0");
  ASSERT_TRUE(format_posix_name(INT_MAX, name, sizeof name));
  EXPECT_STREQ(name, "/dev/ttyS2147483647");
  EXPECT_FALSE(format_posix_name(-1, name, sizeof name));
  EXPECT_FALSE(format_posix_name(INT_MIN, name, sizeof name));
  char small[8];
  EXPECT_FALSE(format_posix_name(12, small, sizeof small));
}

}  // namespace
