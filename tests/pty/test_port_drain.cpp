// The terminal drain's order of waits, on a scripted line with a virtual
// clock: the driver's queue watched empty within the time-out, then the wait
// for the device's own buffer, which has no time-out of its own and so comes
// only once the queue is empty. The connection start relies on it before its
// rate-switch pause: the reader counts that pause from the frame's last bit
// on the wire, and a UART's FIFO or an adapter holds bytes after the
// driver's queue is empty.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "port/port_posix_extras.h"

namespace {

// What the driver says, one answer a look (the last one repeats), and what
// the drain did, in order.
struct ScriptedLine {
  ScriptedLine(std::vector<int> q, std::vector<int> r)
      : queue(std::move(q)), sent_results(std::move(r)) {}
  std::vector<int> queue;         // answers to queued()
  std::vector<int> sent_results;  // answers to wait_sent() (the last repeats)
  std::int64_t clock = 5000;      // virtual milliseconds
  std::vector<std::string> done;  // "queued 3", "tick", "wait_sent"
  std::size_t looks = 0;
  std::size_t waits = 0;

  int queued() {
    const int n = queue[looks < queue.size() ? looks : queue.size() - 1];
    ++looks;
    done.push_back("queued " + std::to_string(n));
    return n;
  }
  int wait_sent() {
    const int r = sent_results[waits < sent_results.size() ? waits : sent_results.size() - 1];
    ++waits;
    done.push_back("wait_sent");
    return r;
  }
  std::int64_t now_ms() const { return clock; }
  void tick() {
    ++clock;
    done.push_back("tick");
  }
};

std::vector<std::string> steps(std::initializer_list<const char*> s) {
  return {s.begin(), s.end()};
}

// Catches a drain that stops at an empty driver queue (the device's buffer
// still sending), one that waits for the device before the queue is empty
// or on a line that never empties (for ever, under flow control), and one
// that a signal cuts short.
TEST(PortDrain, WaitsForTheDeviceOnceTheQueueIsEmpty) {
  struct Case {
    const char* name;
    std::vector<int> queue;
    std::vector<int> sent_results;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"queue empty at once", {0}, {0}, steps({"queued 0", "wait_sent"})},
      {"queue empties",
       {3, 2, 0},
       {0},
       steps({"queued 3", "tick", "queued 2", "tick", "queued 0", "wait_sent"})},
      {"signals during the device's wait",
       {0},
       {EINTR, EINTR, 0},
       steps({"queued 0", "wait_sent", "wait_sent", "wait_sent"})},
      {"the device's wait fails", {0}, {EIO, 0}, steps({"queued 0", "wait_sent"})},
      {"the driver cannot tell its queue", {-1}, {0}, steps({"queued -1"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLine line{c.queue, c.sent_results};
    velkar::port::drain_line(line, 1000);
    EXPECT_EQ(line.done, c.expected);
  }
}

// A queue that flow control holds full: the drain gives up once the
// time-out has passed, on the virtual clock, and never waits for the device.
TEST(PortDrain, AQueueThatNeverEmptiesEndsAtTheTimeOut) {
  ScriptedLine line{{7}, {0}};
  const std::int64_t start = line.clock;
  velkar::port::drain_line(line, 1000);
  EXPECT_EQ(line.waits, 0u);
  EXPECT_EQ(line.clock - start, 1000);
  EXPECT_EQ(line.done.back(), "queued 7");
}

}  // namespace
