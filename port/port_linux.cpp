// Linux terminals beyond POSIX: any line rate through the kernel's termios2
// record (BOTHER), the serial drivers' low-latency flag, and which
// terminals are pseudo-terminal slaves. Its own file:
// the kernel's termios headers and the C library's <termios.h> cannot share
// a translation unit.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <linux/major.h>
#include <linux/serial.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "port/port_posix_extras.h"

// From <sys/ioctl.h>, which would bring the C library's termios types.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace velkar::port {

bool set_custom_rate(int fd, int baud) {
  termios2 tio{};
  if (ioctl(fd, TCGETS2, &tio) != 0) return false;
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = static_cast<speed_t>(baud);
  tio.c_ospeed = static_cast<speed_t>(baud);
  return ioctl(fd, TCSETS2, &tio) == 0;
}

void ask_low_latency(int fd) {
  serial_struct ss{};
  if (ioctl(fd, TIOCGSERIAL, &ss) != 0 || (ss.flags & ASYNC_LOW_LATENCY) != 0) return;
  ss.flags |= ASYNC_LOW_LATENCY;
  ioctl(fd, TIOCSSERIAL, &ss);
}

bool kept_alive_by_other_end(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned m = major(st.st_rdev);
  return (m >= UNIX98_PTY_SLAVE_MAJOR && m < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT) ||
         m == PTY_SLAVE_MAJOR;
}

}  // namespace velkar::port
