// Line rates on Linux: every rate the kernel has a constant for and any
// other through its arbitrary-rate interface, read back from the master
// side with the kernel's own termios2 record (which gives the rate in bits
// per second whichever way it was set). Its own file: the kernel's termios
// header and the C library's cannot share a translation unit.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "velkar.h"

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace {

// A pseudo-terminal master whose slave only the library opens.
struct Master {
  int fd = -1;
  std::string path;
  Master() {
    fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) return;
    char name[128];
    if (ptsname_r(fd, name, sizeof name) == 0) path = name;
  }
  ~Master() {
    if (fd >= 0) close(fd);
  }
  termios2 line() const {
    termios2 t{};
    ioctl(fd, TCGETS2, &t);
    return t;
  }
  void set(unsigned baud) const {
    termios2 t = line();
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    ioctl(fd, TCSETS2, &t);
  }
};

class Rates : public ::testing::TestWithParam<int> {};

TEST_P(Rates, OpenSetsTheRateBothWays) {
  Master m;
  ASSERT_FALSE(m.path.empty());
  const int handle = rf_open_device(m.path.c_str(), GetParam());
  ASSERT_GE(handle, 0);
  const termios2 t = m.line();
  EXPECT_EQ(t.c_ospeed, static_cast<speed_t>(GetParam()));
  EXPECT_EQ(t.c_ispeed, static_cast<speed_t>(GetParam()));
  rf_exit(handle);
}

// Constants from 50 to 4000000, and rates that have none.
INSTANTIATE_TEST_SUITE_P(Standard, Rates,
                         ::testing::Values(50, 300, 9600, 19200, 230400, 460800, 921600, 1000000,
                                           3000000, 4000000));
INSTANTIATE_TEST_SUITE_P(Arbitrary, Rates, ::testing::Values(12345, 31250, 250000, 1843200));

// A standard rate after an arbitrary one: the arbitrary input rate must not
// outlive it, or the line would read at one rate and write at another.
TEST(RatesAfterArbitrary, StandardRateSetsInputToo) {
  Master m;
  ASSERT_FALSE(m.path.empty());
  m.set(250000);
  const int handle = rf_open_device(m.path.c_str(), 9600);
  ASSERT_GE(handle, 0);
  const termios2 t = m.line();
  EXPECT_EQ(t.c_ospeed, 9600u);
  EXPECT_EQ(t.c_ispeed, 9600u);
  EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(B9600));
  rf_exit(handle);
}

}  // namespace
