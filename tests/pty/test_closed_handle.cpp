// What a handle is once rf_exit has closed it: the system's number, free
// for the next thing the process opens. The library cannot tell that thing
// from the port, which is why a closed handle must never be used again.
// And what still holds for a number that is no open descriptor at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/simulator.h"
#include "velkar.h"

namespace {

// A scratch file, removed when the test ends.
struct ScratchFile {
  ScratchFile() {
    char name[] = "/tmp/velkar-closed-handle-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path = name;
  }
  ~ScratchFile() { unlink(path.c_str()); }
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out;
    const int fd = open(path.c_str(), O_RDONLY);
    std::uint8_t buf[64];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    if (fd >= 0) close(fd);
    return out;
  }
  std::string path;
};

// Opens `path` at exactly descriptor number `number`, as the system does
// for the next open when `number` is the lowest one free; dup2 makes that
// certain whatever else the process holds.
int open_at(const std::string& path, int number) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 || fd == number) return fd;
  const int moved = dup2(fd, number);
  close(fd);
  return moved;
}

// A handle of a real port on the simulator, closed by rf_exit, and a file
// opened since that got its number.
class ClosedHandle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.start());
    handle = rf_open_device(sim.slave_path().c_str(), 9600);
    ASSERT_GE(handle, 0);
    ASSERT_EQ(rf_exit(handle), 1);
    ASSERT_EQ(open_at(file.path, handle), handle);
  }
  void TearDown() override {
    if (handle >= 0) close(handle);
  }
  velkar::sim::Simulator sim;
  ScratchFile file;
  int handle = -1;
};

TEST_F(ClosedHandle, ACommandWritesItsFrameIntoWhatNowHoldsTheNumber) {
  rf_beep(handle, 10);  // the old handle, now the file's number

  EXPECT_EQ(file.bytes(), (std::vector<std::uint8_t>{0xA7, 0x03, 0x14, 0x0A, 0x00, 0xBA}));
  EXPECT_EQ(sim.counters().requests, 0u) << "the reader never saw it";
}

TEST_F(ClosedHandle, ASecondExitClosesWhatNowHoldsTheNumber) {
  EXPECT_EQ(rf_exit(handle), 1);

  EXPECT_EQ(fcntl(handle, F_GETFD), -1) << "the file's descriptor was closed under it";
  handle = -1;
}

// A number that is no open descriptor of the process reaches no port: the
// command's own checks and result, nothing else.
TEST(NoDescriptor, CommandsGiveNoResponseAndExitGivesOne) {
  // A positive number certainly free: a descriptor's, closed again.
  const int spare = fcntl(0, F_DUPFD_CLOEXEC, 500);
  ASSERT_GE(spare, 0);
  close(spare);
  for (const int h : {-1, RF_OPEN_ERROR, INT_MIN, spare}) {
    SCOPED_TRACE(h);
    unsigned char status[14] = {};
    unsigned serial = 0;
    EXPECT_EQ(rf_get_status(h, status), RF_NO_RESPONSE);
    EXPECT_EQ(rf_beep(h, 10), RF_NO_RESPONSE);
    EXPECT_EQ(rf_card(h, RF_REQUEST_ALL, &serial), RF_WRITE_ERROR);
    EXPECT_EQ(rf_card(h, 2, &serial), RF_PARAM_ERROR);
    EXPECT_EQ(rf_exit(h), 1);
    EXPECT_EQ(fcntl(spare, F_GETFD), -1) << "nothing was opened at the spare number meanwhile";
  }
}

}  // namespace
