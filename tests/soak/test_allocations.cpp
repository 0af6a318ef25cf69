// No exported function allocates on the heap: every one of them, called
// against the simulator on a real pseudo-terminal through the POSIX port,
// on its success path and on its failure paths. Allocations are counted on
// the calling thread only, so the simulator's thread does not count.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "sim/simulator.h"
#include "tests/support/alloc_count.h"
#include "velkar.h"

namespace {

using velkar::testing::thread_allocations;

const unsigned char kKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const char kKeyText[] = "FFFFFFFFFFFF";
const unsigned char kData[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// The same 16 bytes as kData in hex, so the binary and the hex calls write the same block content.
const char kDataText[] = "0102030405060708090A0B0C0D0E0F10";

// Starts a fresh simulator for each test. The path is stored during SetUp, so that building the
// string falls outside every counted call.
class Allocations : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.start());
    path = sim.slave_path();
  }

  // Runs one call, counts what it allocated and checks its result. A
  // template, not std::function, so that the harness allocates nothing.
  template <typename Call>
  void call(const char* name, int expected, Call&& f) {
    const std::uint64_t before = thread_allocations();
    const int result = f();
    // The difference is taken before the checks below, since the test framework may allocate while
    // it records a result.
    const std::uint64_t allocated = thread_allocations() - before;
    EXPECT_EQ(allocated, 0u) << name << " allocated";
    EXPECT_EQ(result, expected) << name;
    ++calls;
  }

  velkar::sim::Simulator sim;
  std::string path;
  int calls = 0;
};

// Guards the other tests: if the counter missed allocations, each check for zero would pass
// without proving anything.
TEST_F(Allocations, TheCounterSeesAnAllocation) {
  // Through volatile pointers, so the compiler cannot drop the pairs.
  const std::uint64_t before = thread_allocations();
  void* volatile a = ::operator new(64);
  void* volatile b = std::malloc(64);
  const std::uint64_t after = thread_allocations();
  ::operator delete(a);
  std::free(b);
  // One for operator new and one for malloc; both blocks are freed only after the second reading.
  EXPECT_EQ(after - before, 2u);
}

// Each exported function, with no trace, and with a trace hook installed
// (keys masked, keys shown): the trace allocates nothing either.
enum class Trace { None, Masked, Keys };

// Runs the whole sequence once for each trace setting. The hook is installed before the test body
// opens a handle and removed again in TearDown.
class AllExports : public Allocations, public ::testing::WithParamInterface<Trace> {
 protected:
  // Counts through the context pointer into a plain int, so the hook adds no allocation of its own
  // to the call being measured.
  static void VELKAR_CALL hook(void* context, int, int, const unsigned char*, int, rf_time_ns) {
    ++*static_cast<int*>(context);
  }
  void SetUp() override {
    Allocations::SetUp();
    if (GetParam() != Trace::None) {
      ASSERT_EQ(rf_set_trace(&hook, &frames, GetParam() == Trace::Keys ? RF_TRACE_KEYS : 0), RF_OK);
    }
  }
  void TearDown() override {
    if (GetParam() != Trace::None) {
      // The hook must be gone before the fixture is, because its context points at the member
      // `frames`.
      ASSERT_EQ(rf_set_trace(nullptr, nullptr, 0), RF_OK);
      // Shows that the trace really ran: 47 is the same floor the test body sets for its calls, so
      // the hook must fire more than 94 times.
      EXPECT_GT(frames, 2 * 47);
    } else {
      EXPECT_EQ(frames, 0);
    }
  }
  int frames = 0;
};

INSTANTIATE_TEST_SUITE_P(Trace, AllExports,
                         ::testing::Values(Trace::None, Trace::Masked, Trace::Keys),
                         [](const auto& p) {
                           return p.param == Trace::None     ? "none"
                                  : p.param == Trace::Masked ? "hook"
                                                             : "hook_with_keys";
                         });

// The calls form one sequence on one card, and later ones use the handle, serial number, keys and
// block contents left by earlier ones. Take care when reordering them.
TEST_P(AllExports, NoExportedFunctionAllocates) {
  const char* dev = path.c_str();
  int h = -1;
  unsigned int sn = 0, sn_out = 0;
  unsigned short word = 0, value16 = 0;
  unsigned char byte = 0, status[14], data[16], key[6];
  char version[16], text[33];
  int value = 0;
  const int hundred = 100;

  call("rf_lib_ver", RF_OK, [&] { return rf_lib_ver(version); });
  // Only the allocation count matters here; the lambda returns 0 to satisfy the harness.
  call("rf_CalPWD", 0, [&] {
    rf_CalPWD(0x01020304, key);
    return 0;
  });
  call("rf_open (no such port)", RF_OPEN_ERROR, [&] { return rf_open(4000, 9600); });
  call("rf_init (no such port)", RF_OPEN_ERROR, [&] { return rf_init(4000, 9600); });
  // A successful open returns a handle from 0 up, which varies, so it is mapped to RF_OK. A
  // negative code passes through and shows up in the failure message.
  call("rf_init_device", RF_OK, [&] {
    h = rf_init_device(dev, 19200);
    return h >= 0 ? RF_OK : h;
  });
  // Success is 1 here, not RF_OK. Closing the first handle lets rf_open_device open the same line
  // next.
  call("rf_exit", 1, [&] { return rf_exit(h); });
  call("rf_open_device", RF_OK, [&] {
    h = rf_open_device(dev, 19200);
    return h >= 0 ? RF_OK : h;
  });
  ASSERT_GE(h, 0);

  // Reader device.
  call("rf_get_status", RF_OK, [&] { return rf_get_status(h, status); });
  call("rf_config", RF_OK, [&] { return rf_config(h, 0xC6, 0x0E); });
  call("rf_beep", RF_OK, [&] { return rf_beep(h, 1); });
  call("rf_beep1", RF_OK, [&] { return rf_beep1(h, 1); });
  call("rf_dispmsg", RF_OK, [&] { return rf_dispmsg(h, 6, "12.345"); });
  // Sending and waiting stay outside call(), so what they allocate is not counted. The wait ends
  // after 5000 sleeps of 1 ms at the latest, and GetSN then runs in any case.
  sim.send_unasked({0x11, 0x22, 0x33, 0x44});
  // Sent before GetSN's read time-outs start, however late the reader's
  // thread runs.
  for (int i = 0; i < 5000 && sim.counters().unasked == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  call("GetSN", RF_OK, [&] { return GetSN(h, &sn); });

  // Activation, keys, blocks.
  call("rf_request", RF_OK, [&] { return rf_request(h, 1, &word); });
  // Fills in the serial number that rf_select needs next, and that the check-write and combined
  // calls further down pass on.
  call("rf_anticoll", RF_OK, [&] { return rf_anticoll(h, 0, &sn); });
  call("rf_select", RF_OK, [&] { return rf_select(h, sn, &byte); });
  call("rf_load_key", RF_OK, [&] { return rf_load_key(h, 0, 1, kKey); });
  // This loads the key for sector 0, which the purse calls near the end authenticate with; the
  // call before it loaded sector 1.
  call("rf_load_key_hex", RF_OK, [&] { return rf_load_key_hex(h, 0, 0, kKeyText); });
  call("rf_card", RF_OK, [&] { return rf_card(h, 1, &sn); });
  call("rf_authentication", RF_OK, [&] { return rf_authentication(h, 0, 1); });
  call("rf_authentication_2", RF_OK, [&] { return rf_authentication_2(h, 0, 1, 1); });
  call("rf_write", RF_OK, [&] { return rf_write(h, 4, kData); });
  call("rf_read", RF_OK, [&] { return rf_read(h, 4, data); });
  // With four blocks to a sector, sector 1 holds blocks 4 to 7, and block 7 is its trailer with
  // the keys and access bits.
  call("rf_read (trailer)", RF_OK, [&] { return rf_read(h, 7, data); });
  call("rf_write_hex", RF_OK, [&] { return rf_write_hex(h, 4, kDataText); });
  call("rf_read_hex", RF_OK, [&] { return rf_read_hex(h, 4, text); });
  call("rf_check_write", RF_OK, [&] { return rf_check_write(h, sn, 1, 4, kData); });
  call("rf_check_writehex", RF_OK, [&] { return rf_check_writehex(h, sn, 1, 4, kDataText); });

  // Value blocks.
  call("rf_initval", RF_OK, [&] { return rf_initval(h, 5, 100); });
  call("rf_increment", RF_OK, [&] { return rf_increment(h, 5, 7); });
  call("rf_transfer", RF_OK, [&] { return rf_transfer(h, 5); });
  call("rf_decrement", RF_OK, [&] { return rf_decrement(h, 5, 2); });
  call("rf_restore", RF_OK, [&] { return rf_restore(h, 5); });
  call("rf_readval", RF_OK, [&] { return rf_readval(h, 5, &value); });

  // Combined operations.
  call("rf_HL_authentication", RF_OK, [&] { return rf_HL_authentication(h, 1, sn, 0, 1); });
  call("rf_HL_write", RF_OK, [&] { return rf_HL_write(h, 1, 4, sn, kData); });
  call("rf_HL_writehex", RF_OK, [&] { return rf_HL_writehex(h, 1, 4, sn, kDataText); });
  call("rf_HL_read", RF_OK, [&] { return rf_HL_read(h, 1, 4, sn, data, &sn_out); });
  call("rf_HL_readhex", RF_OK, [&] { return rf_HL_readhex(h, 1, 4, sn, text, &sn_out); });
  // Block 6 gets its own value format before the combined increment and decrement. The amount goes
  // in by pointer, hence the variable `hundred`.
  call("rf_HL_initval", RF_OK, [&] { return rf_HL_initval(h, 1, 6, sn, &hundred); });
  call("rf_HL_increment", RF_OK, [&] { return rf_HL_increment(h, 1, 6, sn, 5, &sn_out, &value); });
  call("rf_HL_decrement", RF_OK, [&] { return rf_HL_decrement(h, 1, 6, sn, 5, &sn_out, &value); });

  // The 16-bit purse and the key change, in sector 0.
  call("rf_authentication (sector 0)", RF_OK, [&] { return rf_authentication(h, 0, 0); });
  call("rf_initval_ml", RF_OK, [&] { return rf_initval_ml(h, 300); });
  call("rf_readval_ml", RF_OK, [&] { return rf_readval_ml(h, &value16); });
  call("rf_decrement_transfer", RF_OK, [&] { return rf_decrement_transfer(h, 0, 1); });
  // Old and new keys are all the same FF key, here and in rf_changeb3.
  call("rf_change_ml", RF_OK,
       [&] { return rf_change_ml(h, 1, sn, kKeyText, 2, 0, kKeyText, &sn_out); });
  call("rf_changeb3", RF_OK, [&] { return rf_changeb3(h, 2, kKey, 0, 0, 0, 1, 0, kKey); });
  // Has to be the last successful card command: a halted card stops answering, which is what the
  // failing rf_read below relies on.
  call("rf_halt", RF_OK, [&] { return rf_halt(h); });

  // Failure paths: a refused command (with its failure pause), a wrong
  // check byte, silence, a bad argument.
  call("rf_read (halted card)", RF_READ_ERROR, [&] { return rf_read(h, 4, data); });
  // The last argument limits the fault to one answer, so the calls after it meet a healthy reader
  // again.
  sim.inject(0x11, {velkar::sim::FaultKind::BadCheck, 0}, 1);
  call("rf_get_status (bad check byte)", RF_FAIL, [&] { return rf_get_status(h, status); });
  sim.inject(0x14, {velkar::sim::FaultKind::Silence, 0}, 1);
  call("rf_beep (silence)", RF_NO_RESPONSE, [&] { return rf_beep(h, 1); });
  call("rf_load_key (sector 40)", RF_PARAM_ERROR, [&] { return rf_load_key(h, 0, 40, kKey); });
  call("rf_exit", 1, [&] { return rf_exit(h); });

  // A floor, not an exact count: it catches calls dropped from the sequence, while repeats under
  // other conditions may push the total higher.
  EXPECT_GE(calls, 47);
}

}  // namespace
