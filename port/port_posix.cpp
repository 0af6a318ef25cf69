// POSIX port backend on termios. The handle is the file descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "port/backend.h"
#include "port/clock.h"
#include "port/port.h"
#include "port/port_name.h"
#include "port/port_posix_extras.h"

namespace velkar::port {

namespace {

// The rates the C library has a constant for; any other rate goes through
// the kernel's arbitrary-rate interface where there is one.
speed_t speed_of(int baud) {
  switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
#ifdef B460800
    case 460800: return B460800;
#endif
#ifdef B500000
    case 500000: return B500000;
#endif
#ifdef B576000
    case 576000: return B576000;
#endif
#ifdef B921600
    case 921600: return B921600;
#endif
#ifdef B1000000
    case 1000000: return B1000000;
#endif
#ifdef B1152000
    case 1152000: return B1152000;
#endif
#ifdef B1500000
    case 1500000: return B1500000;
#endif
#ifdef B2000000
    case 2000000: return B2000000;
#endif
#ifdef B2500000
    case 2500000: return B2500000;
#endif
#ifdef B3000000
    case 3000000: return B3000000;
#endif
#ifdef B3500000
    case 3500000: return B3500000;
#endif
#ifdef B4000000
    case 4000000: return B4000000;
#endif
    default: return B0;
  }
}

// Input at the output rate: a rate set through the arbitrary-rate interface
// leaves an input rate of its own in the record, which would outlive a
// later standard rate.
void same_input_rate(termios& tio) {
#ifdef CIBAUD
  tio.c_cflag &= ~static_cast<tcflag_t>(CIBAUD);
#endif
}

// Sets the rate in `tio` and writes the record. A rate with no constant is
// then set through the arbitrary-rate interface. A rate of 0 or less is no
// rate (B0 would hang the line up) and leaves the rate as it was, and so
// does a rate the driver refuses.
void write_settings(int fd, termios& tio, int baud) {
  const speed_t speed = baud > 0 ? speed_of(baud) : B0;
  if (speed != B0) {
    same_input_rate(tio);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
  }
  tcsetattr(fd, TCSANOW, &tio);
  if (speed == B0 && baud > 0) set_custom_rate(fd, baud);
}

using monotonic::now_ms;

// Waits for `events` on the descriptor until `deadline` (monotonic ms),
// retrying EINTR with the time that is left. True when the descriptor is
// ready and not hung up.
bool wait_until(int fd, short events, std::int64_t deadline) {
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

// The reason an open or a check of the device failed with `err`.
OpenError reason_of(int err) {
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR: return OpenError::kNoDevice;
    case EACCES:
    case EPERM: return OpenError::kPermission;
    case EBUSY:
    case EWOULDBLOCK: return OpenError::kBusy;
    case ENOTTY:
    case EINVAL: return OpenError::kNotSerial;
    default: return OpenError::kOther;
  }
}

const char* kind_of(mode_t mode) {
  if (S_ISREG(mode)) return "a plain file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISBLK(mode)) return "a block device";
  return "not a character device";
}

// Who may open the device, and how to become one of them.
void explain_permission(const char* name, OpenFailure* why) {
  struct stat st {};
  if (why == nullptr || stat(name, &st) != 0) return;
  char buf[1024];
  group gr{};
  group* g = nullptr;
  const bool group_may = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  if (group_may && st.st_gid != 0 && getgrgid_r(st.st_gid, &gr, buf, sizeof buf, &g) == 0 &&
      g != nullptr) {
    std::snprintf(why->detail, sizeof why->detail,
                  "owned by group %s: sudo usermod -aG %s $USER, then log in again", g->gr_name,
                  g->gr_name);
    return;
  }
  passwd pw{};
  passwd* u = nullptr;
  const char* owner =
      getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &u) == 0 && u != nullptr ? u->pw_name : "?";
  std::snprintf(why->detail, sizeof why->detail, "only its owner %s may open it (mode %03o)", owner,
                static_cast<unsigned>(st.st_mode & 0777));
}

// The processes that hold `target` (a resolved path) open, from their
// descriptors' links in /proc where this user may read them; the descriptor
// `own_fd` of this process is not counted (-1: every one is).
class Holders {
 public:
  Holders(const char* target, int own_fd) : target_(target), own_fd_(own_fd) {}

  // Calls `seen(pid, comm)` for each holder until it returns false. Returns
  // whether every process's descriptors could be read (up to where `seen`
  // stopped): false when /proc is not there, when some process's are closed
  // to this user (another user's, to an ordinary user), and in a process
  // namespace of its own, which hides the processes outside it.
  template <class Seen>
  bool each(Seen seen) const {
#ifdef __linux__
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;
    bool saw_all = in_first_pid_namespace();
    while (dirent* p = readdir(proc)) {
      if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
      const long pid = std::strtol(p->d_name, nullptr, 10);
      char path[320];
      std::snprintf(path, sizeof path, "/proc/%s/fd", p->d_name);
      DIR* fds = opendir(path);
      if (fds == nullptr) {
        if (errno != ENOENT) saw_all = false;  // one that ended meanwhile held nothing
        continue;
      }
      const bool holds = holds_target(fds, path, pid == static_cast<long>(getpid()));
      closedir(fds);
      if (!holds) continue;
      char comm[64] = "?";
      std::snprintf(path, sizeof path, "/proc/%s/comm", p->d_name);
      if (FILE* c = std::fopen(path, "r")) {
        if (std::fgets(comm, sizeof comm, c) != nullptr) comm[std::strcspn(comm, "\n")] = '\0';
        std::fclose(c);
      }
      if (!seen(p->d_name, comm)) break;
    }
    closedir(proc);
    return saw_all;
#else
    (void)seen;
    return false;
#endif
  }

 private:
#ifdef __linux__
  // The kernel's first process namespace has this number, whatever the system.
  static bool in_first_pid_namespace() {
    char ns[64];
    const ssize_t n = readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
    if (n <= 0) return false;
    ns[n] = '\0';
    return std::strcmp(ns, "pid:[4026531836]") == 0;
  }
#endif

  bool holds_target(DIR* fds, const char* path, bool self) const {
    while (dirent* f = readdir(fds)) {
      char* end = nullptr;
      const long fd = std::strtol(f->d_name, &end, 10);
      if (self && end != f->d_name && *end == '\0' && fd == own_fd_) continue;
      char link[640];
      char seen[4096];
      std::snprintf(link, sizeof link, "%s/%s", path, f->d_name);
      const ssize_t n = readlink(link, seen, sizeof seen - 1);
      if (n <= 0) continue;
      seen[n] = '\0';
      if (std::strcmp(seen, target_) == 0) return true;
    }
    return false;
  }

  const char* target_;
  int own_fd_;
};

// Which processes hold the device open, in words.
void explain_busy(const char* name, OpenFailure* why) {
  char target[4096];
  if (why == nullptr || realpath(name, target) == nullptr) return;
  std::size_t used = 0;
  int found = 0;
  char* out = why->detail;
  const std::size_t room = sizeof why->detail;
  Holders(target, -1).each([&](const char* pid, const char* comm) {
    const int w = std::snprintf(out + used, room - used, "%s %s (%s)",
                                found == 0 ? "held by process" : ",", pid, comm);
    if (w < 0 || used + static_cast<std::size_t>(w) >= room) return false;
    used += static_cast<std::size_t>(w);
    ++found;
    return true;
  });
}

// Whether the exclusive-use flag found set on `fd` (the device `name`) is
// someone's: the kernel keeps the flag for as long as the terminal lives, so
// a program that ended without clearing it (killed, say) leaves it on a
// terminal that something else keeps alive, such as a pseudo-terminal whose
// master lives on. The flag counts as held while any process holds the
// device open (this process's other descriptors too), and whenever that
// cannot be known: a process whose descriptors this user may not read might.
bool exclusive_held(const char* name, int fd) {
  char target[4096];
  if (realpath(name, target) == nullptr) return true;
  bool held = false;
  const bool saw_all = Holders(target, fd).each([&](const char*, const char*) {
    held = true;
    return false;
  });
  return held || !saw_all;
}

// Records why `name` did not open, from the error `err`.
void fail_with(const char* name, int err, OpenFailure* why) {
  const OpenError reason = reason_of(err);
  fail_open(why, reason, reason == OpenError::kOther ? std::strerror(err) : nullptr);
  if (reason == OpenError::kPermission) explain_permission(name, why);
  if (reason == OpenError::kBusy) explain_busy(name, why);
}

}  // namespace

namespace serial {

void purge_port(int handle);

int open_named(const char* name, int baud, OpenFailure* why) {
  // Never open what is not a character device: opening some devices has side
  // effects, and a mistyped path must never receive bytes.
  struct stat st {};
  if (stat(name, &st) != 0) {
    fail_with(name, errno, why);
    return kInvalidHandle;
  }
  if (!S_ISCHR(st.st_mode)) {
    fail_open(why, OpenError::kNotSerial, kind_of(st.st_mode));
    return kInvalidHandle;
  }

  const int fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    fail_with(name, errno, why);
    return kInvalidHandle;
  }
  termios tio{};
  // flock is the lock that counts: it binds root as well, and it ends with
  // the process however that ends. TIOCEXCL also keeps programs that take no
  // lock from opening the device at all, but the kernel keeps it for as long
  // as the terminal lives: on one whose other end keeps it alive (a
  // pseudo-terminal's slave) a killed client would leave it behind, and the
  // kernel would refuse every later open but root's. So it is set only where
  // the terminal goes with the last close. Root passes another program's
  // TIOCEXCL, so look at it too: a port someone holds exclusive is theirs
  // (and our close would end their exclusive use); a flag no process holds
  // was left behind and is cleared.
  int exclusive = 0;
  int err = 0;
  if (!isatty(fd) || tcgetattr(fd, &tio) != 0) {
    err = ENOTTY;
  } else if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0 &&
             (exclusive_held(name, fd) || ioctl(fd, TIOCNXCL) != 0)) {
    err = EBUSY;
  } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    err = errno == EWOULDBLOCK ? EBUSY : errno;
  } else if (!kept_alive_by_other_end(fd) && ioctl(fd, TIOCEXCL) != 0) {
    err = errno;
  }
  if (err != 0) {
    close(fd);
    if (reason_of(err) == OpenError::kNotSerial) {
      fail_open(why, OpenError::kNotSerial, "a character device with no serial line");
    } else {
      fail_with(name, err, why);
    }
    return kInvalidHandle;
  }

  // Raw 8N1: nothing on the line may be translated, echoed, or taken as a
  // control character, and the driver must not insert any of its own: 0x11
  // and 0x13 are command codes, so software flow control goes off in both
  // directions. Modem lines are ignored so a cable without carrier still
  // talks.
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  write_settings(fd, tio, baud);
  ask_low_latency(fd);
  purge_port(fd);
  return fd;
}

int open_port(int port, int baud, OpenFailure* why) {
  char name[32];
  if (!format_posix_name(port, name, sizeof name)) {
    fail_open(why, OpenError::kNoDevice, "a port index is 0 or more");
    return kInvalidHandle;
  }
  return serial::open_named(name, baud, why);
}

void set_timeouts(int) {
  // Every read and write waits on its own deadline (kReadTimeoutMs,
  // kWriteTimeoutMs); the line itself stays non-blocking.
}

void set_line_rate(int handle, int rate) {
  termios tio{};
  if (tcgetattr(handle, &tio) != 0) return;
  write_settings(handle, tio, rate);
}

void purge_port(int handle) {
  tcflush(handle, TCOFLUSH);
  tcflush(handle, TCIFLUSH);
}

std::size_t read_some(int handle, std::uint8_t* dst, std::size_t max) {
  // Take what is there first: the rest of a frame usually is, and then one
  // read is all it costs.
  // A raw terminal with nothing to read gives 0 (or EAGAIN); so does one
  // that is gone, which poll tells apart.
  const std::int64_t deadline = now_ms() + kReadTimeoutMs;
  bool ready = false;
  for (;;) {
    const ssize_t r = read(handle, dst, max);
    if (r > 0) return static_cast<std::size_t>(r);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN) return 0;
    if (r == 0 && ready) return 0;  // readable, yet nothing came: the line is gone
    if (!wait_until(handle, POLLIN, deadline)) return 0;
    ready = true;
  }
}

std::size_t write_bytes(int handle, const std::uint8_t* src, std::size_t n) {
  std::size_t done = 0;
  std::int64_t deadline = now_ms() + kWriteTimeoutMs;
  while (done < n) {
    const ssize_t r = write(handle, src + done, n - done);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      deadline = now_ms() + kWriteTimeoutMs;  // each byte has its own time
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN) break;
    if (!wait_until(handle, POLLOUT, deadline)) break;
  }
  return done;
}

namespace {

// The terminal's side of drain_line.
struct Terminal {
  int fd;
  int queued() const {
    int n = 0;
    return ioctl(fd, TIOCOUTQ, &n) == 0 ? n : -1;
  }
  int wait_sent() const { return tcdrain(fd) == 0 ? 0 : errno; }
  static std::int64_t now_ms() { return monotonic::now_ms(); }
  static void tick() {
    const timespec ms{0, 1000000};
    nanosleep(&ms, nullptr);
  }
};

}  // namespace

void drain_port(int handle) {
  Terminal line{handle};
  drain_line(line, kWriteTimeoutMs);
}

void close_port(int handle) {
  // Give up exclusive use explicitly: a device whose other users keep it
  // open would otherwise stay exclusive after we are gone. Where the open
  // set none, a flag on the line is another program's.
  if (!kept_alive_by_other_end(handle)) ioctl(handle, TIOCNXCL);
  close(handle);
}

const Backend kBackend = {nullptr,      nullptr,       open_named, open_port,
                          set_timeouts, set_line_rate, purge_port, read_some,
                          write_bytes,  drain_port,    close_port};

}  // namespace serial

// Sleeping until the deadline wakes up about 60 to 150 microseconds late
// (timer slack and scheduling), which would be most of an exchange's own
// cost. So sleep until shortly before it, then watch the clock for the
// rest; never return early, whatever interrupts the sleep. The margin is
// what a wake-up is late by, no more: watching the clock costs CPU time,
// which many readers driven from one process share.
constexpr std::int64_t kSpinNs = 150000;

void pause_ms(std::uint32_t ms) {
  using monotonic::now_ns;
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

}  // namespace velkar::port
