// POSIX port backend on termios. The handle is the file descriptor.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "port.h"
#include "port_name.h"

namespace velkar::port {

namespace {

speed_t speed_of(int baud, bool& known) {
  known = true;
  switch (baud) {
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: known = false; return B0;
  }
}

void apply_rate(termios& tio, int baud) {
  bool known = false;
  const speed_t speed = speed_of(baud, known);
  if (!known) return;  // a rate the driver cannot take leaves the rate as it was
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
}

std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for `events` on the descriptor until a fixed deadline, retrying
// EINTR with the time that is left. True when the descriptor is ready and
// not hung up.
bool wait_for(int fd, short events, unsigned timeout_ms) {
  const std::int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    pollfd p{fd, events, 0};
    const std::int64_t left = deadline - now_ms();
    const int r = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (r > 0) {
      if ((p.revents & (POLLERR | POLLNVAL)) != 0) return false;
      if ((p.revents & events) != 0) return true;
      return false;  // POLLHUP alone: the line is gone
    }
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

int open_named(const char* name, int baud) {
  // Never open what is not a character device: opening some devices has side
  // effects, and a mistyped path must never receive bytes.
  struct stat st {};
  if (stat(name, &st) != 0 || !S_ISCHR(st.st_mode)) return kInvalidHandle;

  const int fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return kInvalidHandle;
  termios tio{};
  // flock holds against root as well; TIOCEXCL keeps others from opening the
  // device at all while we hold it.
  if (!isatty(fd) || tcgetattr(fd, &tio) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      ioctl(fd, TIOCEXCL) != 0) {
    close(fd);
    return kInvalidHandle;
  }

  // Raw 8N1: nothing on the line may be translated, echoed, or taken as a
  // control character, and the driver must not insert any of its own: 0x11
  // and 0x13 are command codes, so software flow control goes off in both
  // directions. Modem lines are ignored so a cable without carrier still
  // talks.
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                         ICRNL | IXON | IXOFF | IXANY);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  apply_rate(tio, baud);
  tcsetattr(fd, TCSANOW, &tio);
  purge_port(fd);
  return fd;
}

int open_port(int port, int baud) {
  char name[32];
  if (!format_posix_name(port, name, sizeof name)) return kInvalidHandle;
  return open_named(name, baud);
}

void set_timeouts(int) {
  // Every read and write waits on its own deadline (kReadTimeoutMs,
  // kWriteTimeoutMs); the line itself stays non-blocking.
}

void set_line_rate(int handle, int rate) {
  termios tio{};
  if (tcgetattr(handle, &tio) != 0) return;
  apply_rate(tio, rate);
  tcsetattr(handle, TCSANOW, &tio);
}

void purge_port(int handle) {
  tcflush(handle, TCOFLUSH);
  tcflush(handle, TCIFLUSH);
}

int read_byte(int handle, std::uint8_t* dst) {
  if (!wait_for(handle, POLLIN, kReadTimeoutMs)) return 0;
  std::uint8_t b = 0;
  ssize_t r;
  do {
    r = read(handle, &b, 1);
  } while (r < 0 && errno == EINTR);
  if (r != 1) return 0;
  *dst = b;
  return 1;
}

int write_byte(int handle, int value) {
  const auto b = static_cast<std::uint8_t>(value);
  const std::int64_t deadline = now_ms() + kWriteTimeoutMs;
  for (;;) {
    const ssize_t r = write(handle, &b, 1);
    if (r == 1) return 1;
    if (r < 0 && errno != EINTR && errno != EAGAIN) return 0;
    const std::int64_t left = deadline - now_ms();
    if (left <= 0 || !wait_for(handle, POLLOUT, static_cast<unsigned>(left))) return 0;
  }
}

// Sleeping until the deadline wakes up a few hundred microseconds late (timer
// slack and scheduling), which would be most of an exchange's own cost. So
// sleep until shortly before it, then watch the clock for the rest; never
// return early, whatever interrupts the sleep.
constexpr std::int64_t kSpinNs = 300000;

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void pause_ms(std::uint32_t ms) {
  const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(ms) * 1000000;
  const std::int64_t wake = deadline - kSpinNs;
  if (wake > now_ns()) {
    const timespec at{static_cast<time_t>(wake / 1000000000), static_cast<long>(wake % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
  }
  while (now_ns() < deadline) {
  }
}

void close_port(int handle) {
  // Give up exclusive use explicitly: a device whose other users keep it
  // open would otherwise stay exclusive after we are gone.
  ioctl(handle, TIOCNXCL);
  close(handle);
}

}  // namespace velkar::port
