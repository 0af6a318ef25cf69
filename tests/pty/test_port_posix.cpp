// The POSIX port backend on real pseudo-terminals: what it opens and
// refuses, the line settings it leaves, exclusivity, descriptors, and how it
// behaves when the line goes away.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "velkar.h"

namespace {

int open_descriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// A pseudo-terminal pair whose master nobody answers on.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;
  Pty() {
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
    // Only the library should hold the slave open.
    close(slave);
    slave = -1;
  }
  ~Pty() {
    if (master >= 0) close(master);
  }
  termios settings() const {
    termios t{};
    tcgetattr(master, &t);  // the master reports the slave's settings
    return t;
  }
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(PosixPort, RefusesWhatIsNotATerminal) {
  char dir_template[] = "/tmp/velkar-port-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string file = dir + "/not-a-port";
  const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  const int before = open_descriptors();
  for (const std::string& path : {file, dir, fifo, std::string("/dev/null"), dir + "/missing"}) {
    EXPECT_EQ(rf_open_device(path.c_str(), 9600), RF_OPEN_ERROR) << path;
    EXPECT_EQ(rf_init_device(path.c_str(), 9600), RF_OPEN_ERROR) << path;
  }
  EXPECT_EQ(open_descriptors(), before);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);  // nothing was written into the file
  // A missing path is never created.
  EXPECT_NE(access((dir + "/missing").c_str(), F_OK), 0);
  unlink(file.c_str());
  unlink(fifo.c_str());
  rmdir(dir.c_str());
}

TEST(PosixPort, SetsRaw8N1AtTheRateAndKeepsTheRest) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  termios before = pty.settings();
  before.c_iflag |= ICRNL | IXON | IXOFF;
  before.c_cflag |= PARENB | CSTOPB;
  before.c_cc[VKILL] = 0x0B;
  tcsetattr(pty.master, TCSANOW, &before);

  const int handle = rf_open_device(pty.path.c_str(), 19200);
  ASSERT_GE(handle, 0);
  const termios t = pty.settings();
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B19200));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  // Bytes pass unchanged and the driver inserts none of its own.
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF | ISTRIP), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_cc[VKILL], 0x0B);  // left as the port had it
  EXPECT_EQ(rf_exit(handle), 1);
}

TEST(PosixPort, NoRateOpensAndLeavesTheRate) {
  // B0 would hang the line up: a rate of 0 or less is no rate at all.
  for (const int baud : {0, -1, -9600}) {
    Pty pty;
    termios before = pty.settings();
    cfsetspeed(&before, B4800);
    tcsetattr(pty.master, TCSANOW, &before);
    const int handle = rf_open_device(pty.path.c_str(), baud);
    ASSERT_GE(handle, 0) << baud;
    const termios t = pty.settings();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B4800)) << baud;
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B4800)) << baud;
    rf_exit(handle);
  }
}

TEST(PosixPort, SecondOpenIsRefusedUntilTheFirstCloses) {
  // Holds for root too: the lock is not one that root passes.
  Pty pty;
  const int first = rf_open_device(pty.path.c_str(), 9600);
  ASSERT_GE(first, 0);
  const int before = open_descriptors();
  EXPECT_EQ(rf_open_device(pty.path.c_str(), 9600), RF_OPEN_ERROR);
  EXPECT_EQ(rf_init_device(pty.path.c_str(), 9600), RF_OPEN_ERROR);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(rf_exit(first), 1);
  const int again = rf_open_device(pty.path.c_str(), 9600);
  EXPECT_GE(again, 0);
  rf_exit(again);
}

TEST(PosixPort, ExitReleasesTheDescriptor) {
  Pty pty;
  const int before = open_descriptors();
  const int handle = rf_open_device(pty.path.c_str(), 9600);
  ASSERT_GE(handle, 0);
  EXPECT_EQ(open_descriptors(), before + 1);
  EXPECT_EQ(rf_exit(handle), 1);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(rf_exit(handle), 1);  // closing again still reports 1
}

TEST(PosixPort, SilentReaderFailsInitAndClosesThePort) {
  Pty pty;
  const int before = open_descriptors();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rf_init_device(pty.path.c_str(), 9600), RF_OPEN_ERROR);
  EXPECT_LT(seconds_since(t0), 10.0);  // two silent probes, not a hang
  EXPECT_EQ(open_descriptors(), before);
}

TEST(PosixPort, MissingPortIndexFailsAtOnce) {
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rf_init(-1, 9600), RF_OPEN_ERROR);
  EXPECT_EQ(rf_open(-1, 9600), RF_OPEN_ERROR);
  EXPECT_EQ(rf_init(99999, 9600), RF_OPEN_ERROR);  // /dev/ttyS99999
  EXPECT_LT(seconds_since(t0), 1.0);
}

TEST(PosixPort, HungUpLineFailsCommandsAtOnce) {
  Pty pty;
  const int handle = rf_open_device(pty.path.c_str(), 9600);
  ASSERT_GE(handle, 0);
  close(pty.master);
  pty.master = -1;
  const auto t0 = std::chrono::steady_clock::now();
  unsigned short answer = 0x1234;
  EXPECT_EQ(rf_request(handle, 0, &answer), RF_NO_RESPONSE);
  EXPECT_EQ(rf_halt(handle), RF_NO_RESPONSE);
  // Five reads that fail at once, not five read time-outs each.
  EXPECT_LT(seconds_since(t0), 0.5);
  EXPECT_EQ(answer, 0x1234);
  EXPECT_EQ(rf_exit(handle), 1);
}

// Catches a read that, when poll says the line is readable and read then
// gives 0 bytes (what an unplugged adapter's line does), goes back to
// waiting for the rest of the read time-out instead of failing at once. A
// terminal put back into canonical mode shows it without a hang-up: each
// end-of-file character the master sends makes the line readable, and the
// read that takes it returns 0. A read that fails at once takes one or two
// of them; one that waits on takes every one there is, then waits out its
// time-out, on each of the command's reads.
TEST(PosixPort, ReadableLineThatReadsNothingFailsAtOnce) {
  constexpr int kEnds = 400;
  Pty pty;
  const int handle = rf_open_device(pty.path.c_str(), 9600);
  ASSERT_GE(handle, 0);
  termios t = pty.settings();
  t.c_lflag |= ICANON;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ASSERT_EQ(tcsetattr(pty.master, TCSANOW, &t), 0);
  const char eof = static_cast<char>(t.c_cc[VEOF]);
  std::thread peer([&] {
    // Once the request is there, the line says readable again and again.
    pollfd p{pty.master, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return;
    char request[64];
    (void)!read(pty.master, request, sizeof request);
    const std::string ends(kEnds, eof);
    (void)!write(pty.master, ends.data(), ends.size());
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rf_beep(handle, 10), RF_NO_RESPONSE);
  const double took = seconds_since(t0);
  peer.join();
  // What the command's reads left: each end-of-file read gives 0 bytes, an
  // empty line gives EAGAIN.
  int left = 0;
  char b[64];
  while (left <= kEnds && read(handle, b, sizeof b) == 0) ++left;
  EXPECT_GT(left, 0) << "the reads took every end-of-file: they waited on after a read of 0";
  EXPECT_LT(left, kEnds) << "no read saw the line readable";
  EXPECT_LT(took, 5.0);
  EXPECT_EQ(rf_exit(handle), 1);
}

}  // namespace
