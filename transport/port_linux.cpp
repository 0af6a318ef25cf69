// Linux terminals beyond POSIX: any line rate through the kernel's termios2
// record (BOTHER), and the serial drivers' low-latency flag. Its own file:
// the kernel's termios headers and the C library's <termios.h> cannot share
// a translation unit.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <linux/serial.h>

#include "transport/port_posix_extras.h"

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

}  // namespace velkar::port
