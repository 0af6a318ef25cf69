// The frame trace against the simulated reader on a real pseudo-terminal:
// the frames the trace reports are the frames the reader saw and sent; a
// hook is installed, replaced and removed while other threads run commands,
// its context freed as soon as rf_set_trace returns (run under
// ThreadSanitizer by the sanitizer step, and under AddressSanitizer with
// the whole suite); and the trace VELKAR_TRACE turns on, in a child
// process of this program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sim/protocol.h"
#include "sim/simulator.h"
#include "velkar.h"

namespace {

using velkar::sim::Bytes;

struct Frame {
  int direction;
  Bytes bytes;
};

struct Recorder {
  std::vector<Frame> frames;
  static void VELKAR_CALL hook(void* context, int direction, int, const unsigned char* bytes,
                               int length, rf_time_ns) {
    static_cast<Recorder*>(context)->frames.push_back({direction, Bytes(bytes, bytes + length)});
  }
};

const unsigned char kKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const unsigned char kNewTrailer[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xFF, 0x07,
                                       0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A card session: card, key, authentication, data and trailer reads, a
// trailer written back as it was with a known key A, value operations.
void card_session(int h) {
  unsigned sn = 0;
  unsigned char block[16];
  int value = 0;
  EXPECT_EQ(rf_card(h, 1, &sn), RF_OK);
  EXPECT_EQ(rf_load_key(h, 0, 1, kKey), RF_OK);
  EXPECT_EQ(rf_authentication(h, 0, 1), RF_OK);
  EXPECT_EQ(rf_read(h, 4, block), RF_OK);
  EXPECT_EQ(rf_read(h, 7, block), RF_OK);
  EXPECT_EQ(rf_write(h, 7, kNewTrailer), RF_OK);
  EXPECT_EQ(rf_load_key(h, 0, 1, kNewTrailer), RF_OK);
  EXPECT_EQ(rf_authentication(h, 0, 1), RF_OK);
  EXPECT_EQ(rf_initval(h, 5, 100), RF_OK);
  EXPECT_EQ(rf_increment(h, 5, 7), RF_OK);
  EXPECT_EQ(rf_transfer(h, 5), RF_OK);
  EXPECT_EQ(rf_readval(h, 5, &value), RF_OK);
  EXPECT_EQ(value, 107);
}

// The hex of the reader's trace lines in one direction ("<- " requests it
// took, "-> " answers it sent).
std::vector<std::string> reader_saw(const std::vector<std::string>& lines, const char* arrow) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (l.rfind(arrow, 0) != 0) continue;
    const std::size_t end = l.find("  ", 3);
    out.push_back(l.substr(3, end - 3));
  }
  return out;
}

std::vector<std::string> traced(const Recorder& r, int direction) {
  std::vector<std::string> out;
  for (const Frame& f : r.frames) {
    if (f.direction == direction) out.push_back(velkar::sim::hex(f.bytes));
  }
  return out;
}

class TraceAgainstReader : public ::testing::TestWithParam<bool> {};

TEST_P(TraceAgainstReader, FramesAreWhatTheReaderSaw) {
  const bool keys = GetParam();
  std::mutex mu;
  std::vector<std::string> lines;
  velkar::sim::Options options;
  options.trace = true;
  options.trace_keys = keys;
  options.trace_sink = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(line);
  };
  velkar::sim::Simulator sim(options);
  ASSERT_TRUE(sim.start());
  const int h = rf_init_device(sim.slave_path().c_str(), 19200);
  ASSERT_GE(h, 0);

  Recorder recorder;
  ASSERT_EQ(rf_set_trace(&Recorder::hook, &recorder, keys ? RF_TRACE_KEYS : 0), RF_OK);
  card_session(h);
  ASSERT_EQ(rf_set_trace(nullptr, nullptr, 0), RF_OK);
  rf_exit(h);
  sim.stop();

  std::vector<std::string> sent = traced(recorder, RF_TRACE_SENT);
  const std::vector<std::string> received = traced(recorder, RF_TRACE_RECEIVED);
  ASSERT_EQ(sent.size(), 12u);
  ASSERT_EQ(received.size(), 12u);
  std::vector<std::string> requests, answers;
  {
    std::lock_guard<std::mutex> lock(mu);
    requests = reader_saw(lines, "<- ");
    answers = reader_saw(lines, "-> ");
  }
  // The reader's trace shows a masked key byte as **, this one as 00; the
  // two mask the same bytes.
  ASSERT_GE(requests.size(), sent.size());
  requests.erase(requests.begin(), requests.end() - static_cast<long>(sent.size()));
  for (std::string& r : requests) {
    for (std::size_t at = r.find("**"); at != std::string::npos; at = r.find("**", at)) {
      r.replace(at, 2, "00");
    }
  }
  EXPECT_EQ(sent, requests);
  ASSERT_GE(answers.size(), received.size());
  answers.erase(answers.begin(), answers.end() - static_cast<long>(received.size()));
  // Reading a trailer back (the 5th answer): the reader's trace shows its
  // key bytes (frame bytes 4-9 and 14-19), this one masks them.
  if (!keys) {
    for (std::size_t i = 4; i < 20; ++i) {
      if (i < 10 || i >= 14) answers[4].replace(3 * i, 2, "00");
    }
  }
  EXPECT_EQ(received, answers);
}

INSTANTIATE_TEST_SUITE_P(Keys, TraceAgainstReader, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "shown" : "masked"; });

// The context of one installation: freed as soon as rf_set_trace has
// replaced it. A hook that runs after that reads freed memory.
struct Context {
  static constexpr unsigned kAlive = 0x600DF00D;
  unsigned alive = kAlive;
  std::atomic<int> frames{0};
};

void VELKAR_CALL counting_hook(void* context, int, int, const unsigned char*, int, rf_time_ns) {
  auto* c = static_cast<Context*>(context);
  EXPECT_EQ(c->alive, Context::kAlive);
  c->frames.fetch_add(1, std::memory_order_relaxed);
}

TEST(TraceConcurrency, HooksReplacedWhileCommandsRun) {
  constexpr int kWorkers = 4;
  constexpr int kRounds = 60;
  std::atomic<int> running{kWorkers};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&] {
      velkar::sim::Simulator sim;
      const int h = sim.start() ? rf_open_device(sim.slave_path().c_str(), 9600) : -1;
      for (int round = 0; h >= 0 && round < kRounds; ++round) {
        unsigned sn = 0;
        unsigned char status[14];
        if (rf_card(h, 1, &sn) != RF_OK) failures.fetch_add(1);
        if (rf_get_status(h, status) != RF_OK) failures.fetch_add(1);
      }
      if (h < 0) failures.fetch_add(1000);
      if (h >= 0) rf_exit(h);
      running.fetch_sub(1);
    });
  }
  // Installs, replaces and removes until the workers are done. Each
  // context waits for one frame (or the end of the workers) before it is
  // replaced, so the hooks do run while others come and go.
  int installs = 0;
  int seen = 0;
  while (running.load() > 0) {
    auto* c = new Context;
    ASSERT_EQ(rf_set_trace(&counting_hook, c, installs % 2 != 0 ? RF_TRACE_KEYS : 0), RF_OK);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (c->frames.load() == 0 && running.load() > 0 &&
           std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    if (installs % 3 == 2) {
      ASSERT_EQ(rf_set_trace(nullptr, nullptr, 0), RF_OK);
    }
    auto* next = new Context;
    ASSERT_EQ(rf_set_trace(&counting_hook, next, 0), RF_OK);
    seen += c->frames.load();
    c->alive = 0;
    delete c;
    ASSERT_EQ(rf_set_trace(nullptr, nullptr, 0), RF_OK);
    seen += next->frames.load();
    next->alive = 0;
    delete next;
    ++installs;
  }
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(installs, 0);
  EXPECT_GT(seen, 0);
}

// --- VELKAR_TRACE: run in a child process, which reads the environment at
// its first frame. The child's part is a test that does nothing unless
// VELKAR_TRACE_CHILD is set.

TEST(TraceEnvironmentChild, Session) {
  const char* what = std::getenv("VELKAR_TRACE_CHILD");
  if (what == nullptr) GTEST_SKIP() << "run by TraceEnvironment";
  velkar::sim::Simulator sim;
  ASSERT_TRUE(sim.start());
  const int h = rf_open_device(sim.slave_path().c_str(), 9600);
  ASSERT_GE(h, 0);
  unsigned sn = 0;
  ASSERT_EQ(rf_card(h, 1, &sn), RF_OK);
  ASSERT_EQ(rf_load_key(h, 0, 1, kNewTrailer), RF_OK);
  // A hook takes the environment's place; removing it gives it back.
  Recorder recorder;
  ASSERT_EQ(rf_set_trace(&Recorder::hook, &recorder, 0), RF_OK);
  unsigned char status[14];
  ASSERT_EQ(rf_get_status(h, status), RF_OK);
  ASSERT_EQ(rf_set_trace(nullptr, nullptr, 0), RF_OK);
  ASSERT_EQ(recorder.frames.size(), 2u);
  ASSERT_EQ(rf_card(h, 1, &sn), RF_OK);
  rf_exit(h);
}

struct Child {
  int status;
  std::string err;
};

// Runs this program's child test with the environment given.
Child run_child(const std::vector<std::string>& env, const std::string& dir) {
  const std::string err_path = dir + "/child.err";
  std::string cmd = "env";
  for (const std::string& e : env) cmd += " '" + e + "'";
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {-1, ""};
  self[n] = '\0';
  cmd += std::string(" VELKAR_TRACE_CHILD=1 '") + self +
         "' --gtest_filter=TraceEnvironmentChild.Session >/dev/null 2>'" + err_path + "'";
  const int status = std::system(cmd.c_str());
  std::ifstream in(err_path);
  std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return {status, err};
}

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class TraceEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velkar-trace-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string dir;
};

const std::regex kLine(R"(velkar-trace [0-9]+\.[0-9]{9} [0-9]+ (sent|received)( [0-9A-F]{2})*)");

TEST_F(TraceEnvironment, FileOfLinesOwnerOnly) {
  struct Case {
    const char* keys;
    const char* load_key;  // the load_key request's line, after the handle
  };
  const Case cases[] = {
      {"VELKAR_TRACE_KEYS=0", "sent A7 09 05 00 01 00 00 00 00 00 00 AB"},
      {"VELKAR_TRACE_KEYS=1", "sent A7 09 05 00 01 A0 A1 A2 A3 A4 A5 AB"},
  };
  for (const Case& c : cases) {
    const std::string path = dir + "/trace-" + c.keys + ".log";
    const Child child = run_child({"VELKAR_TRACE=" + path, c.keys}, dir);
    ASSERT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.err, "");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::vector<std::string> lines = lines_of(path);
    // card, load_key, (get_status went to the hook), card: 3 exchanges.
    ASSERT_EQ(lines.size(), 6u) << c.keys;
    for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, kLine)) << l;
    EXPECT_NE(lines[0].find(" sent A7 02 01 01 A5"), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find(c.load_key), std::string::npos) << lines[2];
    EXPECT_NE(lines[4].find(" sent A7 02 01 01 A5"), std::string::npos) << lines[4];
    EXPECT_NE(lines[5].find(" received A7 "), std::string::npos) << lines[5];
  }
}

TEST_F(TraceEnvironment, StandardErrorAndAFileThatCannotBeOpened) {
  const Child to_stderr = run_child({"VELKAR_TRACE=stderr"}, dir);
  ASSERT_EQ(to_stderr.status, 0) << to_stderr.err;
  int count = 0;
  for (std::size_t at = to_stderr.err.find("velkar-trace "); at != std::string::npos;
       at = to_stderr.err.find("velkar-trace ", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 6) << to_stderr.err;

  // A folder is no file to append to: one line says so, the commands work.
  const Child no_file = run_child({"VELKAR_TRACE=" + dir}, dir);
  ASSERT_EQ(no_file.status, 0) << no_file.err;
  EXPECT_EQ(no_file.err.rfind("velkar-trace: cannot open VELKAR_TRACE file " + dir + ": ", 0), 0u)
      << no_file.err;
  EXPECT_EQ(std::count(no_file.err.begin(), no_file.err.end(), '\n'), 1) << no_file.err;
}

}  // namespace
