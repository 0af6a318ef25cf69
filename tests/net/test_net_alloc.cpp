// Notes cost nothing on the heap: a status exchange over rfc2217:// (whose
// purge is confirmed, a note when notes are on) allocates nothing with no
// trace, with a hook for frames only, and with a hook that takes notes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "tests/net/net_fixture.h"
#include "tests/support/alloc_count.h"
#include "velkar.h"

namespace {

using namespace velkar::nettest;
using velkar::testing::thread_allocations;

struct Counts {
  std::atomic<int> frames{0};
  std::atomic<int> notes{0};
};

void VELKAR_CALL count(void* context, int direction, int, const unsigned char*, int, rf_time_ns) {
  auto& c = *static_cast<Counts*>(context);
  (direction == RF_TRACE_NOTE ? c.notes : c.frames).fetch_add(1);
}

TEST_F(Net, NotesAllocateNothing) {
  ASSERT_NO_FATAL_FAILURE(serve_rates({9600}));
  const int h = open_device(server.rfc2217(0), 9600);
  ASSERT_GE(h, 0);
  const struct {
    const char* name;
    bool hook;
    int flags;
  } cases[] = {{"no trace", false, 0}, {"frames", true, 0}, {"notes", true, RF_TRACE_NOTES}};
  for (const auto& c : cases) {
    Counts counts;
    if (c.hook) {
      ASSERT_EQ(rf_set_trace(&count, &counts, c.flags), RF_OK);
    }
    unsigned char status[14];
    std::uint64_t allocated = 0;
    for (int i = 0; i < 20; ++i) {
      const std::uint64_t before = thread_allocations();
      const int result = rf_get_status(h, status);
      allocated += thread_allocations() - before;
      EXPECT_EQ(result, RF_OK) << c.name;
    }
    if (c.hook) {
      ASSERT_EQ(rf_set_trace(nullptr, nullptr, 0), RF_OK);
    }
    EXPECT_EQ(allocated, 0u) << c.name;
    EXPECT_EQ(counts.frames.load(), c.hook ? 40 : 0) << c.name;
    EXPECT_EQ(counts.notes.load(), c.flags != 0 ? 20 : 0) << c.name << ": a purge note each";
  }
  rf_exit(h);
}

}  // namespace
