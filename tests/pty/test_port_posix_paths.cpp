// The POSIX port backend's less travelled paths, through the C interface on
// real pseudo-terminals: the transmit purge, signals during waits, a stopped
// transmitter, paths that must never be opened, and the two locks of
// exclusive use.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/commands.h"
#include "sim/protocol.h"
#include "sim/reader.h"
#include "sim/simulator.h"
#include "velkar.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using velkar::sim::Bytes;

const unsigned char kTransportKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A pseudo-terminal whose master the test drives itself. The slave stays
// open only when asked for; otherwise only the library holds it.
struct RawPty {
  int master = -1;
  int slave = -1;
  std::string path;
  explicit RawPty(bool keep_slave = false) {
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
    path = name;
    if (!keep_slave) close_slave();
  }
  ~RawPty() {
    close_slave();
    if (master >= 0) close(master);
  }
  void close_slave() {
    if (slave >= 0) close(slave);
    slave = -1;
  }
};

int pending(int fd) {
  int n = -1;
  ioctl(fd, FIONREAD, &n);
  return n;
}

// Runs `f` with SIGALRM blocked in this thread, so that threads it starts
// never take the signal: it must land in the thread that runs the library.
template <class F>
void with_alarm_blocked(F&& f) {
  sigset_t alarm, old;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, &old);
  f();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Runs `action` on a thread of its own after `delay`, unless destroyed first.
class Later {
 public:
  Later(std::chrono::milliseconds delay, std::function<void()> action) {
    with_alarm_blocked([&] {
      thread_ = std::thread([this, delay, action = std::move(action)] {
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_for(lock, delay, [this] { return cancelled_; })) action();
      });
    });
  }
  ~Later() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Later(const Later&) = delete;
  Later& operator=(const Later&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::thread thread_;
};

std::atomic<int> g_alarms{0};
extern "C" void count_alarm(int) { g_alarms.fetch_add(1, std::memory_order_relaxed); }

// SIGALRM every millisecond, with a handler installed without SA_RESTART:
// every wait the library is in at the time ends with EINTR.
class AlarmStorm {
 public:
  AlarmStorm() {
    struct sigaction sa {};
    sa.sa_handler = count_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGALRM, &sa, &old_);
    g_alarms = 0;
    const itimerval every{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~AlarmStorm() {
    calm();
    sigaction(SIGALRM, &old_, nullptr);
  }
  AlarmStorm(const AlarmStorm&) = delete;
  AlarmStorm& operator=(const AlarmStorm&) = delete;
  int count() const { return g_alarms.load(); }

 private:
  static void calm() {
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
  }
  struct sigaction old_ {};
  // A wait that starts its full time again after each signal would never
  // end under the storm; stopping it lets such a call return, late, so the
  // test fails on its time bound instead of hanging.
  Later watchdog_{6000ms, [] { calm(); }};
};

// Reads the pty master in packet mode until `want` data bytes have come or
// `within` has passed. Status packets are skipped.
Bytes read_packets(int master, std::size_t want, std::chrono::milliseconds within) {
  Bytes got;
  const auto end = Clock::now() + within;
  while (got.size() < want && Clock::now() < end) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    std::uint8_t buf[4096];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 1 && buf[0] == TIOCPKT_DATA) got.insert(got.end(), buf + 1, buf + n);
  }
  return got;
}

// Fills the peer's input through the slave, so that what is written to the
// slave afterwards stays in the slave's transmit queue until the peer reads.
// Returns how many bytes the peer holds.
int fill_peer_input(RawPty& pty, std::uint8_t filler) {
  fcntl(pty.slave, F_SETFL, fcntl(pty.slave, F_GETFL) | O_NONBLOCK);
  const std::vector<std::uint8_t> chunk(4096, filler);
  for (int i = 0; i < 1000 && write(pty.slave, chunk.data(), chunk.size()) > 0; ++i) {
  }
  pty.close_slave();
  // The line discipline takes in what fits in one go; wait until it has.
  int held = pending(pty.master);
  for (int i = 0; i < 300; ++i) {
    std::this_thread::sleep_for(10ms);
    const int now = pending(pty.master);
    if (now > 0 && now == held) break;
    held = now;
  }
  return held;
}

// Catches a purge that leaves the transmit queue alone: a request the reader
// never took would reach it ahead of the next one.
TEST(PosixPortPaths, PurgeDropsARequestThePeerNeverTook) {
  constexpr std::uint8_t kFiller = 0x55;
  RawPty pty(/*keep_slave=*/true);
  ASSERT_FALSE(pty.path.empty());
  const int filler = fill_peer_input(pty, kFiller);
  ASSERT_GT(filler, 0);
  const int handle = rf_open_device(pty.path.c_str(), 9600);
  ASSERT_GE(handle, 0);

  unsigned char status[14];
  EXPECT_EQ(rf_get_status(handle, status), RF_NO_RESPONSE);
  ASSERT_EQ(pending(pty.master), filler) << "the first request must still be queued";

  // In packet mode the master learns of each flush of the slave's output:
  // the peer starts reading once the next command has purged (or, without a
  // purge, after a while), and answers what came after the filler.
  int on = 1;
  ASSERT_EQ(ioctl(pty.master, TIOCPKT, &on), 0);
  // A request is a frame around the command code and its data.
  const Bytes second = velkar::sim::make_frame({velkar::sim::kCmdBeep, 0x34, 0x12});
  Bytes seen;
  std::thread peer([&] {
    pollfd p{pty.master, POLLPRI, 0};
    poll(&p, 1, 3000);
    seen = read_packets(pty.master, static_cast<std::size_t>(filler) + second.size(), 1500ms);
    if (seen.size() <= static_cast<std::size_t>(filler)) return;
    velkar::sim::Reader reader;
    const Bytes reply = reader.handle(seen.data() + filler, seen.size() - filler);
    if (!reply.empty()) {
      EXPECT_EQ(write(pty.master, reply.data(), reply.size()), ssize_t(reply.size()));
    }
  });
  EXPECT_EQ(rf_beep(handle, 0x1234), RF_OK);
  peer.join();

  ASSERT_GE(seen.size(), static_cast<std::size_t>(filler));
  EXPECT_EQ(std::count(seen.begin(), seen.begin() + filler, kFiller), filler);
  EXPECT_EQ(Bytes(seen.begin() + filler, seen.end()), second)
      << "the peer must see the second request alone";
  rf_exit(handle);
}

// Catches waits that a signal breaks off: a wait for the line that ends at a
// signal and counts as a failure makes exchanges with a working reader fail.
TEST(PosixPortPaths, SignalsDoNotBreakExchanges) {
  // Bytes take their time on the line, so the library spends the exchanges
  // waiting for them, where the signals find it.
  velkar::sim::Options slow_line;
  slow_line.wire_time = true;
  velkar::sim::Simulator sim(slow_line);
  bool started = false;
  with_alarm_blocked([&] { started = sim.start(); });
  ASSERT_TRUE(started);
  const int handle = rf_open_device(sim.slave_path().c_str(), 9600);
  ASSERT_GE(handle, 0);
  const std::vector<std::uint8_t> image = sim.image();
  {
    AlarmStorm storm;
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(round);
      unsigned int serial = 0;
      ASSERT_EQ(rf_card(handle, 1, &serial), RF_OK);
      EXPECT_EQ(serial, sim.card_serial());
      ASSERT_EQ(rf_load_key(handle, 0, 0, kTransportKey), RF_OK);
      ASSERT_EQ(rf_authentication(handle, 0, 0), RF_OK);
      unsigned char data[16];
      ASSERT_EQ(rf_read(handle, 1, data), RF_OK);
      EXPECT_EQ(Bytes(data, data + 16), Bytes(image.begin() + 16, image.begin() + 32));
      const auto beep = static_cast<unsigned short>(100 + round);
      ASSERT_EQ(rf_beep(handle, beep), RF_OK);
      EXPECT_EQ(sim.last_beep(), beep);
    }
    EXPECT_GT(storm.count(), 10) << "signals must have come during the exchanges";
  }
  rf_exit(handle);
}

// Catches waits that a signal cuts short: a read time-out that ends at the
// signal, or the pause before sending that does.
TEST(PosixPortPaths, SignalsDoNotShortenTimeOutsOrPauses) {
  RawPty pty;
  const int handle = rf_open_device(pty.path.c_str(), 9600);
  ASSERT_GE(handle, 0);

  // The silent peer only notes when the first request byte came.
  std::atomic<bool> got_byte{false};
  Clock::time_point first_byte{};
  std::thread peer;
  with_alarm_blocked([&] {
    peer = std::thread([&] {
      pollfd p{pty.master, POLLIN, 0};
      if (poll(&p, 1, 4000) != 1 || (p.revents & POLLIN) == 0) return;
      first_byte = Clock::now();
      got_byte = true;
    });
  });
  double took = 0;
  int alarms = 0;
  Clock::time_point t0;
  {
    AlarmStorm storm;
    t0 = Clock::now();
    EXPECT_EQ(rf_beep(handle, 7), RF_NO_RESPONSE);
    took = ms_since(t0);
    alarms = storm.count();
  }
  peer.join();
  EXPECT_GE(took, 950.0) << "five read time-outs of 200 ms";
  EXPECT_LT(took, 5000.0);
  ASSERT_TRUE(got_byte);
  const double pause = std::chrono::duration<double, std::milli>(first_byte - t0).count();
  EXPECT_GE(pause, 10.0) << "the pause before sending ended early";
  EXPECT_GT(alarms, 10) << "signals must have come during the waits";
  rf_exit(handle);
}

// Catches a write that gives up at once on a full transmit queue (EAGAIN),
// or that never gives up: output that restarts within the write time-out
// lets the request out, output that never restarts fails rf_card with the
// write error once that time-out has passed.
TEST(PosixPortPaths, StoppedOutputIsWaitedForUpToTheWriteTimeOut) {
  struct Case {
    const char* name;
    std::chrono::milliseconds restart;
    int expected;
    double min_ms;
  };
  const Case cases[] = {
      {"restarts after 300 ms", 300ms, RF_OK, 290.0},
      // Restarting this late only lets a write that waits for ever return.
      {"never restarts", 6000ms, RF_WRITE_ERROR, 900.0},
  };
  velkar::sim::Simulator sim;
  ASSERT_TRUE(sim.start());
  const int handle = rf_open_device(sim.slave_path().c_str(), 9600);
  ASSERT_GE(handle, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(tcflow(handle, TCOOFF), 0);  // the handle is the descriptor
    unsigned int serial = 0xA5A5A5A5;
    int result = 0;
    double took = 0;
    {
      const auto t0 = Clock::now();
      Later restart(c.restart, [handle] { tcflow(handle, TCOON); });
      result = rf_card(handle, 1, &serial);
      took = ms_since(t0);
    }
    tcflow(handle, TCOON);
    EXPECT_EQ(result, c.expected);
    EXPECT_GE(took, c.min_ms);
    EXPECT_LT(took, 5000.0);
    EXPECT_EQ(serial, c.expected == RF_OK ? sim.card_serial() : 0xA5A5A5A5u);
  }
  // Once output runs again the line works as before.
  unsigned int serial = 0;
  EXPECT_EQ(rf_card(handle, 1, &serial), RF_OK);
  EXPECT_EQ(serial, sim.card_serial());
  rf_exit(handle);
}

// A fresh folder holding a regular file, a FIFO and a folder; all are
// removed again at the end.
struct NonDevices {
  std::string dir, file, fifo, sub;
  NonDevices() {
    char t[] = "/tmp/velkar-paths-XXXXXX";
    if (mkdtemp(t) == nullptr) return;
    dir = t;
    file = dir + "/file";
    fifo = dir + "/fifo";
    sub = dir + "/dir";
    const int f = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (f >= 0) close(f);
    if (f < 0 || mkfifo(fifo.c_str(), 0600) != 0 || mkdir(sub.c_str(), 0700) != 0) dir.clear();
  }
  ~NonDevices() {
    unlink(file.c_str());
    unlink(fifo.c_str());
    rmdir(sub.c_str());
    rmdir(dir.c_str());
  }
};

// The first field of /proc/<tid>/syscall: the number of the system call the
// thread is blocked in, or a word when it is not blocked in one.
std::string blocked_in(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  in >> first;
  return first;
}

// A thread blocked in a plain open() of a FIFO for reading: it stays there
// until some process opens the FIFO for writing.
class WaitingReader {
 public:
  explicit WaitingReader(std::string fifo) : fifo_(std::move(fifo)) {
    thread_ = std::thread([this] {
      tid_ = syscall(SYS_gettid);
      const int fd = open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);
      done_ = true;
      if (fd >= 0) close(fd);
    });
  }
  ~WaitingReader() {
    // A writer that came and went before the thread was in open() would
    // not free it, so writers keep coming until it is out.
    while (!done_) {
      const int writer = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      std::this_thread::sleep_for(10ms);
      if (writer >= 0) close(writer);
    }
    thread_.join();
  }
  WaitingReader(const WaitingReader&) = delete;
  WaitingReader& operator=(const WaitingReader&) = delete;
  bool in_open() const { return tid_ != 0 && blocked_in(tid_) == std::to_string(SYS_openat); }
  bool wait_until_in_open() const {
    for (int i = 0; i < 500 && !in_open(); ++i) std::this_thread::sleep_for(10ms);
    return in_open();
  }

 private:
  std::string fifo_;
  std::atomic<long> tid_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

int open_events(int inotify_fd) {
  int events = 0;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = read(inotify_fd, buf, sizeof buf);
    if (n <= 0) return events;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if ((e->mask & IN_OPEN) != 0) ++events;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

// Catches a backend that opens a path before looking at what it is: an
// open by itself wakes a FIFO's reader and has effects on some files.
TEST(PosixPortPaths, WhatIsNotACharacterDeviceIsNeverOpened) {
  const NonDevices paths;
  ASSERT_FALSE(paths.dir.empty());
  const std::string& file = paths.file;
  const std::string& fifo = paths.fifo;
  const std::string& sub = paths.sub;

  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (const std::string& p : {paths.dir, file, fifo, sub}) {
    ASSERT_GE(inotify_add_watch(watch, p.c_str(), IN_OPEN), 0) << p;
  }
  const int quiet_reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(quiet_reader, 0);
  WaitingReader waiting(fifo);
  ASSERT_TRUE(waiting.wait_until_in_open());
  open_events(watch);  // the test's own opens

  using Opener = int (*)(const char*, int);
  const Opener openers[] = {rf_open_device, rf_init_device};
  for (const std::string& path : {file, fifo, sub}) {
    for (const Opener opener : openers) {
      SCOPED_TRACE(path + (opener == rf_open_device ? " rf_open_device" : " rf_init_device"));
      EXPECT_EQ(opener(path.c_str(), 9600), RF_OPEN_ERROR);
      EXPECT_EQ(open_events(watch), 0);
    }
  }
  EXPECT_TRUE(waiting.in_open()) << "a writer appeared on the FIFO";
  std::uint8_t b = 0;
  EXPECT_LE(read(quiet_reader, &b, 1), 0) << "data came through the FIFO";
  close(quiet_reader);
  close(watch);
}

// Whether this process opens a tty that another holds with TIOCEXCL (the
// kernel lets CAP_SYS_ADMIN through).
bool passes_exclusive() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) == 0) {
      const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
      return (caps >> 21) & 1;  // CAP_SYS_ADMIN
    }
  }
  return geteuid() == 0;
}

int open_slave(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

int exclusive_flag(int fd) {
  int v = -1;
  ioctl(fd, TIOCGEXCL, &v);
  return v;
}

bool can_lock(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  flock(fd, LOCK_UN);
  return true;
}

// Catches a close that leaves the port exclusive or locked: the next
// program to open it would be refused.
TEST(PosixPortPaths, ExclusiveUseEndsWithExit) {
  RawPty pty;
  const int first = rf_open_device(pty.path.c_str(), 9600);
  ASSERT_GE(first, 0);
  EXPECT_EQ(rf_exit(first), 1);
  const int fd = open_slave(pty.path);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(exclusive_flag(fd), 0);
  EXPECT_TRUE(can_lock(fd));
  close(fd);
  const int again = rf_open_device(pty.path.c_str(), 9600);
  EXPECT_GE(again, 0);
  rf_exit(again);
}

// Catches a backend that does not lock the port, or that sets the
// exclusive-use flag on a pseudo-terminal, where the flag outlives a client
// that is killed (the master keeps the terminal, and the flag, alive).
// Looked at from a descriptor the test opened before the library.
TEST(PosixPortPaths, ExclusiveWhileHeldByLockAloneOnAPseudoTerminal) {
  RawPty pty;
  const int before = open_slave(pty.path);
  ASSERT_GE(before, 0);
  const int handle = rf_open_device(pty.path.c_str(), 9600);
  ASSERT_GE(handle, 0);
  EXPECT_EQ(exclusive_flag(before), 0) << "TIOCEXCL on a pseudo-terminal";
  EXPECT_FALSE(can_lock(before)) << "flock";
  const int late = open_slave(pty.path);
  EXPECT_GE(late, 0) << std::strerror(errno);
  if (late >= 0) {
    EXPECT_FALSE(can_lock(late)) << "flock";
    close(late);
  }
  EXPECT_EQ(rf_open_device(pty.path.c_str(), 9600), RF_OPEN_ERROR);
  rf_exit(handle);
  close(before);
}

enum class Outcome { Refused, Opened, NoOrdinaryUser };

Outcome open_device(const std::string& path) {
  const int h = rf_open_device(path.c_str(), 9600);
  if (h < 0) return Outcome::Refused;
  rf_exit(h);
  return Outcome::Opened;
}

// Becomes the user `uid` in a child process after fork: async-signal-safe
// calls only.
// False when that did not take.
bool become(uid_t uid, gid_t gid) {
  return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
         setresuid(uid, uid, uid) == 0 && geteuid() == uid;
}

// rf_open_device in a process that cannot pass TIOCEXCL: this one when it
// cannot, else a child that has become `nobody`.
Outcome open_device_as_ordinary_user(const std::string& path) {
  if (!passes_exclusive()) return open_device(path);
  const passwd* pw = getpwnam("nobody");
  if (pw == nullptr || chmod(path.c_str(), 0666) != 0) return Outcome::NoOrdinaryUser;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const pid_t pid = fork();
  if (pid == 0) {
    if (!become(uid, gid) || passes_exclusive()) _exit(64);
    _exit(open_device(path) == Outcome::Opened ? 1 : 0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return Outcome::NoOrdinaryUser;
  }
  switch (WEXITSTATUS(status)) {
    case 0: return Outcome::Refused;
    case 1: return Outcome::Opened;
    default: return Outcome::NoOrdinaryUser;
  }
}

// Catches a backend that relies on one lock alone, or sets one before
// checking the other: a port that another holds with either lock alone is
// refused, and the refusal leaves the holder's port as it was. flock binds
// root as well; TIOCEXCL only those who cannot pass it, so that case runs
// as an ordinary user (as `nobody` when the test runs as root).
TEST(PosixPortPaths, ExclusiveRefusedWhenHeldWithEitherLock) {
  struct Case {
    const char* name;
    bool hold_flock;
    bool hold_excl;
    bool as_ordinary_user;
    Outcome expected;
  };
  const Case cases[] = {
      {"free port, ordinary user", false, false, true, Outcome::Opened},
      {"flock only", true, false, false, Outcome::Refused},
      {"flock only, ordinary user", true, false, true, Outcome::Refused},
      {"TIOCEXCL only, ordinary user", false, true, true, Outcome::Refused},
      // Root passes TIOCEXCL: the library must look for it itself, or it
      // takes the port and its close ends the holder's exclusive use.
      {"TIOCEXCL only", false, true, false, Outcome::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPty pty;
    const int holder = open_slave(pty.path);
    ASSERT_GE(holder, 0);
    if (c.hold_flock) {
      ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    }
    if (c.hold_excl) {
      ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
    }
    const Outcome got =
        c.as_ordinary_user ? open_device_as_ordinary_user(pty.path) : open_device(pty.path);
    if (got == Outcome::NoOrdinaryUser) {
      close(holder);
      GTEST_SKIP() << "no way to run as an ordinary user here";
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(exclusive_flag(holder), c.hold_excl ? 1 : 0);
    if (c.hold_flock) {
      const int other = open_slave(pty.path);
      ASSERT_GE(other, 0);
      EXPECT_FALSE(can_lock(other)) << "the holder's lock is still in force";
      close(other);
    }
    close(holder);
  }
}

// Who runs a client that is killed, and the open after it: this process's
// user, or `nobody` (only when this process is root; an ordinary user's
// run is that case already).
enum class As { ThisUser, Nobody };

const char* name_of(As who) { return who == As::ThisUser ? "this user" : "nobody"; }

// A child process that runs `client(path)` as `who` and exits with what it
// returns (64: it could not become `who`). -1 when it did not start.
pid_t start_as(As who, const std::string& path, int (*client)(const std::string&)) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (who == As::Nobody) {
    const passwd* pw = getpwnam("nobody");
    if (pw == nullptr || chmod(path.c_str(), 0666) != 0) return -1;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    if (who == As::Nobody && !become(uid, gid)) _exit(64);
    _exit(client(path));
  }
  return pid;
}

Outcome open_device_as(As who, const std::string& path) {
  return who == As::ThisUser ? open_device(path) : open_device_as_ordinary_user(path);
}

// SIGKILL, and the child reaped: whatever it held, the kernel has let go.
void kill_and_reap(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

// Whether the client process stopped itself.
bool client_stopped(pid_t pid, const RawPty&) {
  int status = 0;
  return waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
}

// Whether the client wrote to the line (so it holds it) and is still
// there. Before anyone opens the slave the master only says hung up.
bool client_wrote(pid_t pid, const RawPty& pty) {
  const auto end = Clock::now() + 10s;
  while (Clock::now() < end) {
    pollfd p{pty.master, POLLIN, 0};
    if (poll(&p, 1, 100) == 1 && (p.revents & POLLIN) != 0) {
      int status = 0;
      return waitpid(pid, &status, WNOHANG) == 0;
    }
    if ((p.revents & POLLHUP) != 0) std::this_thread::sleep_for(5ms);
  }
  return false;
}

int open_then_stop(const std::string& path) {
  const int h = rf_open_device(path.c_str(), 9600);
  if (h < 0) return 2;
  raise(SIGSTOP);
  return 0;
}

// Against the silent master the start probes until it gives up.
int start_connection(const std::string& path) {
  return rf_init_device(path.c_str(), 9600) >= 0 ? 0 : 3;
}

int commands_for_ever(const std::string& path) {
  const int h = rf_open_device(path.c_str(), 9600);
  if (h < 0) return 2;
  for (;;) rf_beep(h, 10);
}

bool can_become_nobody() { return passes_exclusive() && getpwnam("nobody") != nullptr; }

// Catches anything the library holds on the line that outlives a client
// killed with SIGKILL (the exclusive-use flag on a pseudo-terminal, whose
// master keeps it): the next open of the line, by the same user, is refused
// until the master closes. Killed once it has the line and stopped, while
// the connection start probes, and in the middle of a command; as this user
// and as `nobody`, whom the kernel refuses a terminal left exclusive.
TEST(PosixPortPaths, ExclusiveEndsWithAKilledClient) {
  struct Point {
    const char* name;
    int (*client)(const std::string&);
    bool (*reached)(pid_t, const RawPty&);
  };
  const Point points[] = {
      {"opened, then stopped", open_then_stop, client_stopped},
      {"in the connection start", start_connection, client_wrote},
      {"in the middle of a command", commands_for_ever, client_wrote},
  };
  for (const As who : {As::ThisUser, As::Nobody}) {
    if (who == As::Nobody && !can_become_nobody()) continue;
    for (const Point& at : points) {
      SCOPED_TRACE(std::string(at.name) + ", as " + name_of(who));
      RawPty pty;
      ASSERT_FALSE(pty.path.empty());
      const pid_t client = start_as(who, pty.path, at.client);
      ASSERT_GT(client, 0);
      const bool reached = at.reached(client, pty);
      kill_and_reap(client);
      ASSERT_TRUE(reached) << "the client never got there";
      EXPECT_EQ(open_device_as(who, pty.path), Outcome::Opened);
      const int fd = open_slave(pty.path);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      EXPECT_EQ(exclusive_flag(fd), 0);
      EXPECT_TRUE(can_lock(fd));
      close(fd);
    }
  }
}

int hold_exclusive_then_stop(const std::string& path) {
  const int fd = open_slave(path);
  if (fd < 0 || ioctl(fd, TIOCEXCL) != 0) return 2;
  raise(SIGSTOP);
  return 0;
}

// Catches a library that takes exclusive use someone else's while a process
// holds the line, and one that leaves a line locked for good once the
// program that set the flag has ended with the master still open. Only a
// process that passes the flag (root) gets as far as looking at it: the
// kernel refuses any other's open at once.
TEST(PosixPortPaths, ExclusiveLeftByAProgramThatEndedIsCleared) {
  if (!passes_exclusive()) GTEST_SKIP() << "the kernel refuses this user the held line";
  RawPty pty;
  ASSERT_FALSE(pty.path.empty());
  const pid_t holder = start_as(As::ThisUser, pty.path, hold_exclusive_then_stop);
  ASSERT_GT(holder, 0);
  const bool stopped = client_stopped(holder, pty);
  if (!stopped) kill_and_reap(holder);
  ASSERT_TRUE(stopped);
  {
    SCOPED_TRACE("while the holder lives");
    EXPECT_EQ(open_device(pty.path), Outcome::Refused);
    rf_probe_result probe{};
    EXPECT_EQ(rf_probe_device(pty.path.c_str(), &probe), RF_PROBE_BUSY);
    const std::string words = "held by process " + std::to_string(holder) + " (";
    EXPECT_NE(std::string(probe.detail).find(words), std::string::npos) << probe.detail;
    const int fd = open_slave(pty.path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exclusive_flag(fd), 1) << "the holder's exclusive use was ended";
    close(fd);
  }
  kill_and_reap(holder);
  // Outside the system's first process namespace the processes beyond it
  // cannot be seen, so a flag no visible process holds still counts.
  char ns[64] = {};
  const ssize_t n = readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
  const bool sees_all = n > 0 && std::string(ns, static_cast<std::size_t>(n)) == "pid:[4026531836]";
  const Outcome after = open_device(pty.path);
  rf_probe_result why{};
  if (after == Outcome::Refused) rf_probe_device(pty.path.c_str(), &why);
  EXPECT_EQ(after, sees_all ? Outcome::Opened : Outcome::Refused) << why.detail;
  const int fd = open_slave(pty.path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(exclusive_flag(fd), sees_all ? 0 : 1);
  close(fd);
}

#ifdef VELKAR_TOOL
// Catches the line left locked by the tool killed with SIGKILL while it
// watches a reader (velkar-sim's pseudo-terminal, whose master lives on):
// the next open is refused. As this user and as `nobody`.
TEST(PosixPortPaths, ExclusiveEndsWithAToolKilledMidWatch) {
  velkar::sim::Simulator sim;
  ASSERT_TRUE(sim.start());
  const std::string path = sim.slave_path();
  for (const As who : {As::ThisUser, As::Nobody}) {
    if (who == As::Nobody && !can_become_nobody()) continue;
    SCOPED_TRACE(name_of(who));
    const passwd* pw = getpwnam("nobody");
    ASSERT_TRUE(who == As::ThisUser || (pw != nullptr && chmod(path.c_str(), 0666) == 0));
    const uid_t uid = pw != nullptr ? pw->pw_uid : 0;
    const gid_t gid = pw != nullptr ? pw->pw_gid : 0;
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t tool = fork();
    if (tool == 0) {
      // The simulator's thread runs in this process: only calls that are
      // safe after fork until exec.
      const int null = open("/dev/null", O_WRONLY);
      if (dup2(out[1], 1) < 0 || null < 0 || dup2(null, 2) < 0) _exit(126);
      if (who == As::Nobody && !become(uid, gid)) _exit(64);
      execl(VELKAR_TOOL, "velkar", "--device", path.c_str(), "watch", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    ASSERT_GT(tool, 0);
    // Watching once it has said the card came.
    std::string said;
    const auto end = Clock::now() + 15s;
    while (said.find("card in") == std::string::npos && Clock::now() < end) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      char buf[256];
      const ssize_t got = read(out[0], buf, sizeof buf);
      if (got <= 0) break;
      said.append(buf, static_cast<std::size_t>(got));
    }
    close(out[0]);
    int status = 0;
    const bool running = waitpid(tool, &status, WNOHANG) == 0;
    kill_and_reap(tool);
    if (!running && who == As::Nobody && WIFEXITED(status) && WEXITSTATUS(status) == 127) {
      GTEST_SKIP() << "nobody cannot run the tool from this build folder";
    }
    ASSERT_TRUE(running && said.find("card in") != std::string::npos)
        << "the tool did not watch: " << said;
    EXPECT_EQ(open_device_as(who, path), Outcome::Opened);
  }
}
#endif

}  // namespace
