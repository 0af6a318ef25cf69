// The C++ wrapper's port listing, probe, search and frame trace against the
// in-process simulator on real pseudo-terminals, a silent pty, a plain file
// and names that open nothing; and the result names and texts in errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/pty_master.h"
#include "sim/simulator.h"
#include "velkar.hpp"

namespace {

// A start that fails is only recorded: ASSERT_TRUE cannot stand in a function that returns a
// value. The caller owns the simulator and must keep it for as long as it uses its slave_path().
std::unique_ptr<velkar::sim::Simulator> simulator_at(int baud) {
  velkar::sim::Options o;
  o.baud = baud;
  auto sim = std::make_unique<velkar::sim::Simulator>(o);
  EXPECT_TRUE(sim->start());
  return sim;
}

// A pty whose far end never answers: it opens, but no reader is there.
struct SilentPty {
  // open_pty_master fills in path, the name the tests open, and returns the descriptor. Members
  // are built in the order they are declared, so path must stay above master: the other way round
  // the call would write into a string that does not exist yet.
  SilentPty() : master(velkar::sim::open_pty_master(path)) {}
  ~SilentPty() {
    if (master >= 0) ::close(master);
  }
  std::string path;
  int master;
};

// A plain file in the temporary directory, removed with the object.
struct PlainFile {
  PlainFile() {
    // mkstemp writes the name it chose over the X's, so this must be a writable array and path can
    // be set only after the call. The descriptor is closed at once, since the tests need just the
    // name.
    char name[] = "/tmp/velkar-plain-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    path = name;
  }
  ~PlainFile() { std::remove(path.c_str()); }
  std::string path;
};

TEST(WrapperErrors, NamesAndTextsComeFromTheLibrary) {
  // 77 is a code the library has no name for, so it takes the fallback: its message reads "rf_beep
  // returned RF_UNKNOWN (77): unknown result".
  const int codes[] = {RF_OK,         RF_FAIL,        RF_WRITE_ERROR, RF_READ_ERROR,
                       RF_OPEN_ERROR, RF_NO_RESPONSE, RF_PARAM_ERROR, 77};
  for (const int code : codes) {
    SCOPED_TRACE(code);
    EXPECT_STREQ(velkar::result_name(code), rf_result_name(code));
    EXPECT_STREQ(velkar::result_text(code), rf_result_text(code));
    const velkar::Error e(code, "rf_beep");
    EXPECT_EQ(e.what(), std::string("rf_beep returned ") + rf_result_name(code) + " (" +
                            std::to_string(code) + "): " + rf_result_text(code));
  }
  EXPECT_STREQ(velkar::result_name(RF_NO_RESPONSE), "RF_NO_RESPONSE");
  EXPECT_STREQ(velkar::result_name(77), "RF_UNKNOWN");
  EXPECT_STREQ(velkar::result_text(77), "unknown result");
  EXPECT_STRNE(velkar::result_text(RF_FAIL), velkar::result_text(RF_NO_RESPONSE));
}

TEST(WrapperFinding, ProbeGivesTheRateOrTheReason) {
  auto slow = simulator_at(9600);
  auto fast = simulator_at(19200);
  SilentPty silent;
  ASSERT_GE(silent.master, 0);
  PlainFile plain;
  // Two readers at different rates show that the probe finds the rate rather than assuming one.
  // The other outcomes go with baud 0, and found() is true for RF_PROBE_READER alone.
  const struct {
    std::string device;
    int outcome;
    int baud;
  } cases[] = {
      {slow->slave_path(), RF_PROBE_READER, 9600},
      {fast->slave_path(), RF_PROBE_READER, 19200},
      {silent.path, RF_PROBE_NO_READER, 0},
      {"/nonexistent/velkar-tty", RF_PROBE_NO_DEVICE, 0},
      {plain.path, RF_PROBE_NOT_SERIAL, 0},
      {"/tmp", RF_PROBE_NOT_SERIAL, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    const velkar::ProbeResult r = velkar::probe(c.device);
    EXPECT_EQ(r.device, c.device);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.baud, c.baud);
    EXPECT_EQ(r.found(), c.outcome == RF_PROBE_READER);
  }
  EXPECT_EQ(fast->baud(), 19200) << "a probe leaves the reader's rate as it was";
  // The length 11 is 9 for /dev/null, 1 for the zero and 1 for the x. Without it std::string would
  // stop at the zero and the wrapper would see an ordinary name, not one that a C string would cut
  // short.
  EXPECT_THROW((void)velkar::probe(std::string("/dev/null\0x", 11)), std::invalid_argument);
}

TEST(WrapperFinding, FindReadersProbesEachExtraDeviceOnce) {
  auto slow = simulator_at(9600);
  auto fast = simulator_at(19200);
  const std::vector<std::string> extra = {slow->slave_path(), fast->slave_path(),
                                          "/nonexistent/velkar-tty", slow->slave_path()};
  const std::vector<velkar::ProbeResult> results = velkar::find_readers(extra);
  // Picks results out by name, since the machine's own ports are in the list too and their number
  // is not known here. The size is asserted to be 1 before anything reads element 0, which an
  // empty answer would not have.
  const auto of = [&](const std::string& device) {
    std::vector<velkar::ProbeResult> found;
    std::copy_if(results.begin(), results.end(), std::back_inserter(found),
                 [&](const velkar::ProbeResult& r) { return r.device == device; });
    return found;
  };
  ASSERT_EQ(of(slow->slave_path()).size(), 1u) << "a device named twice is probed once";
  ASSERT_EQ(of(fast->slave_path()).size(), 1u);
  ASSERT_EQ(of("/nonexistent/velkar-tty").size(), 1u);
  EXPECT_EQ(of(slow->slave_path())[0].baud, 9600);
  EXPECT_EQ(of(fast->slave_path())[0].baud, 19200);
  EXPECT_EQ(of("/nonexistent/velkar-tty")[0].outcome, RF_PROBE_NO_DEVICE);
  // The extra devices come after the listed ports, in the order given.
  ASSERT_GE(results.size(), 3u);
  // Four names with one repeat make three results at the end of the list. The repeat keeps the
  // place of its first mention: were the last one kept, the slow reader would be at the back.
  EXPECT_EQ(results[results.size() - 3].device, slow->slave_path());
  EXPECT_EQ(results.back().device, "/nonexistent/velkar-tty");
}

// A Reader that does not open or start throws OpenError with the reason the
// library gave for that very attempt; it is still the velkar::Error of the
// open (its message as before: tests/cpp/test_reader.cpp).
TEST(WrapperFinding, OpensThatFailSayWhy) {
  SilentPty silent;
  ASSERT_GE(silent.master, 0);
  PlainFile plain;
  const struct {
    bool start;
    std::string device;
    int outcome;
    std::string detail;
  } cases[] = {
      {true, silent.path, RF_PROBE_NO_READER, "nothing came back"},
      {false, "/nonexistent/velkar-tty", RF_PROBE_NO_DEVICE, ""},
      {true, "/nonexistent/velkar-tty", RF_PROBE_NO_DEVICE, ""},
      {false, plain.path, RF_PROBE_NOT_SERIAL, "a plain file"},
      {true, "socket://no-port-here", RF_PROBE_BAD_NAME, "expected socket://"},
      {false, "", RF_PROBE_BAD_NAME, "an empty device name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    try {
      if (c.start) {
        (void)velkar::Reader::init(c.device, 9600);
      } else {
        (void)velkar::Reader::open(c.device, 9600);
      }
      ADD_FAILURE() << "no exception";
    } catch (const velkar::OpenError& e) {
      EXPECT_EQ(e.code(), RF_OPEN_ERROR);
      EXPECT_STREQ(e.function(), c.start ? "rf_init_device" : "rf_open_device");
      EXPECT_EQ(e.outcome(), c.outcome);
      EXPECT_EQ(e.probe().outcome, c.outcome);
      EXPECT_EQ(e.probe().device, c.device);
      EXPECT_EQ(e.probe().baud, 0);
      // rfind from position 0 asks whether the detail begins with the expected text. An empty
      // expected text matches whatever the detail is, so those rows put no condition on it.
      EXPECT_EQ(e.detail().rfind(c.detail, 0), 0u) << e.detail();
      EXPECT_STREQ(e.reason(), rf_probe_text(c.outcome));
      EXPECT_EQ(e.words(), e.detail().empty() ? std::string(e.reason())
                                              : std::string(e.reason()) + "; " + e.detail());
    }
  }
  // The whole of words() for one failure: the reason names both rates, though only 19200 was asked
  // for, and the detail follows after a semicolon.
  try {
    (void)velkar::Reader::init(silent.path, 19200);
    ADD_FAILURE() << "no exception";
  } catch (const velkar::OpenError& e) {
    EXPECT_EQ(e.words(), "no reader answered at 9600 or 19200 baud; nothing came back");
  }
  auto sim = simulator_at(9600);
  // The reader runs at 9600 while 19200 is asked for, and init still opens it. The Reader is a
  // temporary, so it is gone again at the end of this statement.
  EXPECT_TRUE(velkar::Reader::init(sim->slave_path(), 19200).is_open());
  EXPECT_STREQ(velkar::probe_text(RF_PROBE_BUSY), "in use by another program");
  EXPECT_STREQ(velkar::probe_text(-1), "unknown outcome");
}

// The wrapper's listing is the library's, field by field.
TEST(WrapperFinding, ListPortsIsTheLibrarysListing) {
  const int count = rf_list_ports(nullptr, 0);
  ASSERT_GE(count, 0);
  // One entry more than counted, so the array is not empty even on a machine without ports. The
  // three listings must agree in number, so a port that comes or goes between them fails the test.
  std::vector<rf_port_info> raw(static_cast<std::size_t>(count) + 1);
  ASSERT_EQ(rf_list_ports(raw.data(), static_cast<int>(raw.size())), count);
  const std::vector<velkar::PortInfo> ports = velkar::list_ports();
  ASSERT_EQ(ports.size(), static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE(raw[i].device);
    EXPECT_EQ(ports[i].device, raw[i].device);
    EXPECT_EQ(ports[i].stable_path, raw[i].stable_path);
    EXPECT_EQ(ports[i].kind, raw[i].kind);
    EXPECT_EQ(ports[i].vid, raw[i].vid);
    EXPECT_EQ(ports[i].pid, raw[i].pid);
    EXPECT_EQ(ports[i].is_usb(), raw[i].vid >= 0);
    EXPECT_EQ(ports[i].serial_number, raw[i].serial_number);
    EXPECT_EQ(ports[i].manufacturer, raw[i].manufacturer);
    EXPECT_EQ(ports[i].product, raw[i].product);
    EXPECT_EQ(ports[i].interface_name, raw[i].interface_name);
    EXPECT_EQ(ports[i].location, raw[i].location);
    EXPECT_EQ(ports[i].description, raw[i].description);
    EXPECT_EQ(ports[i].hardware_id, raw[i].hardware_id);
  }
}

// One traced frame with its own copy of the bytes. A TraceFrame gives a pointer and a length, and
// the test looks at the frames after the callable has returned.
struct Frame {
  int direction;
  int handle;
  std::vector<unsigned char> bytes;
  rf_time_ns time;
};

// Frames collected by a Trace, from whichever thread runs the command.
struct Frames {
  // The function holds a pointer to this object, so a Frames must outlive the Trace it is given
  // to; the test below therefore declares it outside the Trace's block.
  velkar::Trace::Function collector() {
    return [this](const velkar::TraceFrame& f) {
      std::lock_guard<std::mutex> hold(lock);
      list.push_back(Frame{f.direction, f.handle,
                           std::vector<unsigned char>(f.bytes, f.bytes + f.length), f.time_ns});
    };
  }
  std::vector<Frame> taken() {
    std::lock_guard<std::mutex> hold(lock);
    return list;
  }
  std::mutex lock;
  std::vector<Frame> list;
};

bool holds(const std::vector<unsigned char>& frame, const velkar::Key& key) {
  return std::search(frame.begin(), frame.end(), key.begin(), key.end()) != frame.end();
}

TEST(WrapperTrace, EveryFrameOfASessionOnceInOrderWithKeysMasked) {
  const velkar::Key key = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  auto sim = simulator_at(9600);
  velkar::Reader reader = velkar::Reader::open(sim->slave_path(), 9600);
  for (const bool keys : {false, true}) {
    SCOPED_TRACE(keys ? "keys shown" : "keys masked");
    Frames frames;
    const std::uint64_t before = sim->counters().requests;
    {
      velkar::Trace trace(frames.collector(), keys);
      EXPECT_EQ(reader.card(), sim->card_serial());
      reader.load_key(velkar::key_a, 1, key);
      // The card refuses this key, but a refusal is an answer too: the exchange still adds a
      // request and a response to the trace.
      EXPECT_THROW(reader.authentication(velkar::key_a, 1), velkar::Error) << "not its key";
      reader.beep(1);
    }
    reader.beep(1);  // after the Trace is gone: not traced
    const std::vector<Frame> got = frames.taken();
    // The counter has also moved for the beep sent after the Trace ended, hence the 1 taken off.
    // If it moved by 5, four exchanges were traced and 8 frames are due.
    const std::uint64_t exchanges = sim->counters().requests - before - 1;
    ASSERT_EQ(got.size(), 2 * exchanges) << "a request and a response for each exchange";
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].direction, i % 2 == 0 ? RF_TRACE_SENT : RF_TRACE_RECEIVED);
      EXPECT_EQ(got[i].handle, reader.handle());
      EXPECT_FALSE(got[i].bytes.empty());
      if (i > 0) {
        EXPECT_GE(got[i].time, got[i - 1].time);
      }
    }
    const auto with_key =
        std::count_if(got.begin(), got.end(), [&](const Frame& f) { return holds(f.bytes, key); });
    EXPECT_EQ(with_key, keys ? 1 : 0) << "only the load_key request carries the key";
  }
}

TEST(WrapperTrace, AThrowingCallableDoesNotReachTheLibrary) {
  auto sim = simulator_at(9600);
  velkar::Reader reader = velkar::Reader::open(sim->slave_path(), 9600);
  int calls = 0;
  {
    velkar::Trace trace([&](const velkar::TraceFrame&) {
      ++calls;
      throw std::runtime_error("from the trace");
    });
    EXPECT_EQ(reader.card(), sim->card_serial()) << "the command goes on";
    reader.beep(1);
  }
  // Two commands of one exchange each give four frames. All four reach the callable although each
  // call throws, so an exception does not end the trace.
  EXPECT_EQ(calls, 4);
}

}  // namespace
