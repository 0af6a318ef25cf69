// The frame trace against the simulated reader on a real pseudo-terminal:
// the frames the trace reports are the frames the reader saw and sent; a
// hook is installed, replaced and removed while other threads run commands,
// its context freed as soon as rf_set_trace returns (run under
// ThreadSanitizer by the sanitizer step, and under AddressSanitizer with
// the whole suite); and the trace VELKAR_TRACE turns on, in a child
// process of this program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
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

extern char** environ;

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
  // The reader's trace shows a hidden byte (a key byte, or the check byte
  // of a frame with key bytes) as **, this one as 00; the two hide the
  // same bytes, requests and answers alike (reading the trailer back).
  const auto as_zeros = [](std::vector<std::string>& hex) {
    for (std::string& r : hex) {
      for (std::size_t at = r.find("**"); at != std::string::npos; at = r.find("**", at)) {
        r.replace(at, 2, "00");
      }
    }
  };
  ASSERT_GE(requests.size(), sent.size());
  requests.erase(requests.begin(), requests.end() - static_cast<long>(sent.size()));
  as_zeros(requests);
  EXPECT_EQ(sent, requests);
  ASSERT_GE(answers.size(), received.size());
  answers.erase(answers.begin(), answers.end() - static_cast<long>(received.size()));
  as_zeros(answers);
  EXPECT_EQ(received, answers);
  // Reading the trailer back (the 5th answer): key A as the card gives it
  // (zeros), the access bytes, key B; hidden unless keys are shown.
  EXPECT_EQ(received[4], keys ? "A7 12 00 07 00 00 00 00 00 00 FF 07 80 69 FF FF FF FF FF FF A3"
                              : "A7 12 00 07 00 00 00 00 00 00 FF 07 80 69 00 00 00 00 00 00 00");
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

// The keys of a card whose every trailer holds key A a..a+5 and key B
// b..b+5 (access bytes FF 07 80 69: key A reads key B), and a session of
// the commands that carry them: load_key, a trailer read and a trailer
// written back. Two such cards give sessions that differ only in keys.
struct CardKeys {
  std::uint8_t a, b;
  unsigned char key_a[6];
  unsigned char trailer[16];
};

CardKeys card_keys(std::uint8_t a, std::uint8_t b) {
  CardKeys k{a, b, {}, {}};
  const unsigned char access[4] = {0xFF, 0x07, 0x80, 0x69};
  for (int i = 0; i < 6; ++i) {
    k.key_a[i] = static_cast<unsigned char>(a + i);
    k.trailer[i] = k.key_a[i];
    k.trailer[10 + i] = static_cast<unsigned char>(b + i);
  }
  std::copy(access, access + 4, k.trailer + 6);
  return k;
}

// Gives every trailer of the simulator's card these keys.
void give_keys(velkar::sim::Simulator& sim, const CardKeys& k) {
  Bytes image = sim.image();
  for (std::size_t block = 3; block < 128 && block * 16 + 16 <= image.size(); block += 4) {
    std::copy(k.trailer, k.trailer + 16, image.begin() + static_cast<long>(block * 16));
  }
  ASSERT_TRUE(sim.load_image(image));
}

void key_session(int h, const CardKeys& k) {
  unsigned sn = 0;
  unsigned char block[16];
  EXPECT_EQ(rf_card(h, 1, &sn), RF_OK);
  EXPECT_EQ(rf_load_key(h, 0, 1, k.key_a), RF_OK);
  EXPECT_EQ(rf_authentication(h, 0, 1), RF_OK);
  EXPECT_EQ(rf_read(h, 7, block), RF_OK);
  EXPECT_EQ(rf_write(h, 7, k.trailer), RF_OK);
  EXPECT_EQ(rf_read(h, 4, block), RF_OK);
}

// Two key sets whose bytes, and the XORs of their bytes, all differ.
const CardKeys kFirstKeys = card_keys(0xA0, 0xD0);
const CardKeys kOtherKeys = card_keys(0x3D, 0x5A);

// The frames of key sessions on the two cards: the same, but for those
// that carry keys when the keys are shown. Frames 2 (load_key), 7 (the
// trailer read's answer) and 8 (the trailer written) carry keys.
void alike_but_for_keys(const std::vector<std::string> (&runs)[2], bool shown) {
  ASSERT_EQ(runs[0].size(), 12u);
  ASSERT_EQ(runs[1].size(), runs[0].size());
  for (std::size_t i = 0; i < runs[0].size(); ++i) {
    const bool with_keys = i == 2 || i == 7 || i == 8;
    if (shown && with_keys) {
      EXPECT_NE(runs[0][i], runs[1][i]) << i;
    } else {
      EXPECT_EQ(runs[0][i], runs[1][i]) << i;
    }
  }
}

// The reader's own trace (velkar-sim --trace) of a key session: the lines
// are the same for two cards that differ only in keys, unless it shows
// keys.
TEST(ReaderTrace, NothingOfTheKeysShows) {
  for (const bool keys : {false, true}) {
    std::vector<std::string> runs[2];
    int run = 0;
    for (const CardKeys* k : {&kFirstKeys, &kOtherKeys}) {
      std::mutex mu;
      std::vector<std::string>& lines = runs[run++];
      velkar::sim::Options options;
      options.trace = true;
      options.trace_keys = keys;
      options.trace_sink = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mu);
        if (line.rfind("<- ", 0) == 0 || line.rfind("-> ", 0) == 0) lines.push_back(line);
      };
      velkar::sim::Simulator sim(options);
      give_keys(sim, *k);
      ASSERT_TRUE(sim.start());
      const int h = rf_open_device(sim.slave_path().c_str(), 9600);
      ASSERT_GE(h, 0);
      key_session(h, *k);
      rf_exit(h);
      sim.stop();
    }
    alike_but_for_keys(runs, keys);
    if (!keys) {
      EXPECT_EQ(
          runs[0][7].rfind("-> A7 12 00 07 ** ** ** ** ** ** FF 07 80 69 ** ** ** ** ** ** **  "
                           "status=ok payload=************FF078069************",
                           0),
          0u)
          << runs[0][7];
    }
  }
}

// --- VELKAR_TRACE: run in a child process, which reads the environment at
// its first frame. The child's part is a test that does nothing unless
// VELKAR_TRACE_CHILD is set: "1" a short session with a hook put in and
// taken out; "keys:A:B" a key session on a card with keys A and B (hex);
// "wait:PATH" one command, then waiting for PATH to exist, then three
// more; "many" a hundred status exchanges.

// Waits, bounded, for `path` to exist.
bool wait_for_file(const std::string& path) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  struct stat st {};
  while (::stat(path.c_str(), &st) != 0) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(TraceEnvironmentChild, Session) {
  const char* what = std::getenv("VELKAR_TRACE_CHILD");
  if (what == nullptr) GTEST_SKIP() << "run by TraceEnvironment";
  const std::string mode = what;
  velkar::sim::Simulator sim;
  unsigned a = 0, b = 0;
  const bool keys = std::sscanf(what, "keys:%x:%x", &a, &b) == 2;
  const CardKeys k = card_keys(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b));
  if (keys) give_keys(sim, k);
  ASSERT_TRUE(sim.start());
  const int h = rf_open_device(sim.slave_path().c_str(), 9600);
  ASSERT_GE(h, 0);
  unsigned sn = 0;
  unsigned char status[14];
  if (keys) {
    key_session(h, k);
  } else if (mode.rfind("wait:", 0) == 0) {
    ASSERT_EQ(rf_card(h, 1, &sn), RF_OK);
    ASSERT_TRUE(wait_for_file(mode.substr(5))) << "never told to go on";
    for (int i = 0; i < 3; ++i) ASSERT_EQ(rf_get_status(h, status), RF_OK);
  } else if (mode == "many") {
    for (int i = 0; i < 100; ++i) ASSERT_EQ(rf_get_status(h, status), RF_OK);
  } else {
    ASSERT_EQ(rf_card(h, 1, &sn), RF_OK);
    ASSERT_EQ(rf_load_key(h, 0, 1, kNewTrailer), RF_OK);
    // A hook takes the environment's place; removing it gives it back.
    Recorder recorder;
    ASSERT_EQ(rf_set_trace(&Recorder::hook, &recorder, 0), RF_OK);
    ASSERT_EQ(rf_get_status(h, status), RF_OK);
    ASSERT_EQ(rf_set_trace(nullptr, nullptr, 0), RF_OK);
    ASSERT_EQ(recorder.frames.size(), 2u);
    ASSERT_EQ(rf_card(h, 1, &sn), RF_OK);
  }
  rf_exit(h);
}

struct Child {
  int status;  // as waitpid gives it; -1 when it did not end in time
  std::string err;
};

// Runs this program's child test with the environment given, SIGPIPE as a
// program starts with it (ending the process), and its stderr into a file
// in `dir`, or into `err_fd` when given. Killed after a minute: a child
// that hangs fails the test instead of holding the suite.
Child run_child(const std::vector<std::string>& env, const std::string& dir, int err_fd = -1) {
  const std::string err_path = dir + "/child.err";
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {-1, ""};
  self[n] = '\0';
  std::string filter = "--gtest_filter=TraceEnvironmentChild.Session";
  // Everything the child needs is made before the fork: after it, only
  // calls that are safe in a copy of a process with threads.
  std::vector<std::string> vars = env;
  const auto given = [&](const std::string& name) {
    for (const std::string& e : env) {
      if (e.rfind(name + "=", 0) == 0) return true;
    }
    return false;
  };
  if (!given("VELKAR_TRACE_CHILD")) vars.push_back("VELKAR_TRACE_CHILD=1");
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    const std::string name = var.substr(0, var.find('='));
    if (!given(name) && name != "VELKAR_TRACE_CHILD") vars.push_back(var);
  }
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(&v[0]);
  envp.push_back(nullptr);
  char* argv[] = {self, &filter[0], nullptr};
  const pid_t pid = fork();
  if (pid < 0) return {-1, ""};
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int out = open("/dev/null", O_WRONLY);
    const int err =
        err_fd >= 0 ? err_fd : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) _exit(127);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execve(self, argv, envp.data());
    _exit(127);
  }
  int status = -1;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (err_fd >= 0) return {status, ""};
  std::ifstream in(err_path);
  std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return {status, err};
}

// How a child ended, in words, for failure messages.
std::string ended(const Child& c) {
  if (c.status == -1) return "still running after a minute (killed)";
  if (WIFSIGNALED(c.status)) return "killed by signal " + std::to_string(WTERMSIG(c.status));
  return "exit " + std::to_string(WEXITSTATUS(c.status));
}

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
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
      {"VELKAR_TRACE_KEYS=0", "sent A7 09 05 00 01 00 00 00 00 00 00 00"},
      {"VELKAR_TRACE_KEYS=1", "sent A7 09 05 00 01 A0 A1 A2 A3 A4 A5 AB"},
  };
  for (const Case& c : cases) {
    const std::string path = dir + "/trace-" + c.keys + ".log";
    const Child child = run_child({"VELKAR_TRACE=" + path, c.keys}, dir);
    ASSERT_EQ(child.status, 0) << ended(child) << child.err;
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

// The lines of a key session, without their times and handles: the same
// for two cards that differ only in keys, unless VELKAR_TRACE_KEYS=1.
TEST_F(TraceEnvironment, NothingOfTheKeysShows) {
  for (const char* keys : {"VELKAR_TRACE_KEYS=0", "VELKAR_TRACE_KEYS=1"}) {
    std::vector<std::string> runs[2];
    int run = 0;
    for (const CardKeys* k : {&kFirstKeys, &kOtherKeys}) {
      const std::string path = dir + "/keys-" + std::to_string(run) + "-" + keys;
      char which[32];
      std::snprintf(which, sizeof which, "VELKAR_TRACE_CHILD=keys:%02X:%02X", k->a, k->b);
      const Child child = run_child({"VELKAR_TRACE=" + path, keys, which}, dir);
      ASSERT_EQ(child.status, 0) << ended(child) << child.err;
      for (const std::string& l : lines_of(path)) {
        EXPECT_TRUE(std::regex_match(l, kLine)) << l;
        // "velkar-trace TIME HANDLE sent|received ...": from the direction on.
        const std::size_t handle_at = l.find(' ', std::string("velkar-trace ").size()) + 1;
        runs[run].push_back(l.substr(l.find(' ', handle_at) + 1));
      }
      ++run;
    }
    const bool shown = std::string(keys) == "VELKAR_TRACE_KEYS=1";
    alike_but_for_keys(runs, shown);
    if (!shown) {
      EXPECT_EQ(runs[0][2], "sent A7 09 05 00 01 00 00 00 00 00 00 00");
      EXPECT_EQ(runs[0][7],
                "received A7 12 00 07 00 00 00 00 00 00 FF 07 80 69 00 00 00 00 00 00 00");
      EXPECT_EQ(runs[0][8], "sent A7 12 08 07 00 00 00 00 00 00 FF 07 80 69 00 00 00 00 00 00 00");
    }
  }
}

TEST_F(TraceEnvironment, StandardErrorAndAFileThatCannotBeOpened) {
  // "1" says stderr too.
  for (const char* where : {"VELKAR_TRACE=stderr", "VELKAR_TRACE=1"}) {
    const Child to_stderr = run_child({where}, dir);
    ASSERT_EQ(to_stderr.status, 0) << where << ": " << ended(to_stderr) << to_stderr.err;
    EXPECT_EQ(count_of(to_stderr.err, "velkar-trace "), 6u) << where << ": " << to_stderr.err;
    EXPECT_EQ(count_of(to_stderr.err, "\n"), 6u) << where << ": " << to_stderr.err;
  }

  // A folder is no file to append to: one line says so, the commands work.
  const Child no_file = run_child({"VELKAR_TRACE=" + dir}, dir);
  ASSERT_EQ(no_file.status, 0) << no_file.err;
  EXPECT_EQ(no_file.err.rfind("velkar-trace: cannot open VELKAR_TRACE file " + dir + ": ", 0), 0u)
      << no_file.err;
  EXPECT_EQ(std::count(no_file.err.begin(), no_file.err.end(), '\n'), 1) << no_file.err;
}

// A symbolic link, to a file or to nothing, is not followed: the trace is
// off, said once, the file it points to untouched and no file created.
TEST_F(TraceEnvironment, SymbolicLinkRefused) {
  const std::string target = dir + "/target.log";
  {
    std::ofstream t(target);
    t << "kept\n";
  }
  struct Case {
    const char* name;
    std::string points_to;
  };
  const Case cases[] = {{"live", target}, {"dangling", dir + "/never-made.log"}};
  for (const Case& c : cases) {
    const std::string link = dir + "/link-" + c.name;
    ASSERT_EQ(symlink(c.points_to.c_str(), link.c_str()), 0);
    const Child child = run_child({"VELKAR_TRACE=" + link}, dir);
    ASSERT_EQ(child.status, 0) << c.name << ": " << ended(child) << child.err;
    EXPECT_EQ(child.err, "velkar-trace: cannot open VELKAR_TRACE file " + link +
                             ": a symbolic link, which the trace does not follow; no trace\n")
        << c.name;
  }
  EXPECT_EQ(lines_of(target), std::vector<std::string>{"kept"});
  struct stat st {};
  EXPECT_NE(lstat((dir + "/never-made.log").c_str(), &st), 0) << "the dangling link's target";
}

// A FIFO that no program reads: the open does not wait for a reader; the
// commands run, the trace is off, said once.
TEST_F(TraceEnvironment, FifoWithoutReaderDoesNotHang) {
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const Child child = run_child({"VELKAR_TRACE=" + fifo}, dir);
  ASSERT_EQ(child.status, 0) << ended(child) << child.err;
  EXPECT_EQ(child.err, "velkar-trace: cannot open VELKAR_TRACE file " + fifo +
                           ": a FIFO that no program reads; no trace\n");
}

// The reader of the FIFO goes away mid-session: the next line cannot be
// written, and the program goes on (no SIGPIPE), the trace off, said once.
TEST_F(TraceEnvironment, FifoReaderLeaves) {
  const std::string fifo = dir + "/fifo";
  const std::string go_on = dir + "/go-on";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Child child{-1, ""};
  std::thread parent([&] {
    // The first command's lines, then the reader leaves and the child is
    // told to go on.
    std::string got;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count_of(got, "\n") < 2 && std::chrono::steady_clock::now() < limit) {
      char buf[512];
      const ssize_t n = read(reader, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(count_of(got, "velkar-trace "), 2u) << got;
    close(reader);
    std::ofstream(go_on).put('\n');
  });
  child = run_child({"VELKAR_TRACE=" + fifo, "VELKAR_TRACE_CHILD=wait:" + go_on}, dir);
  parent.join();
  ASSERT_EQ(child.status, 0) << ended(child) << child.err;
  EXPECT_EQ(child.err, "velkar-trace: cannot write to VELKAR_TRACE file " + fifo +
                           ": its reader has gone; trace off\n");
}

// A FIFO whose reader does not read: once it is full the trace does not
// wait (that would hold every command) nor drop lines here and there (a
// trace with holes misleads): it turns off, said once.
TEST_F(TraceEnvironment, FullFifoTurnsTheTraceOff) {
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // The smallest pipe the system allows: a hundred exchanges overfill it.
  const int size = fcntl(reader, F_SETPIPE_SZ, 4096);
  ASSERT_GT(size, 0);
  ASSERT_LT(size, 200 * 40);
  const Child child = run_child({"VELKAR_TRACE=" + fifo, "VELKAR_TRACE_CHILD=many"}, dir);
  ASSERT_EQ(child.status, 0) << ended(child) << child.err;
  EXPECT_EQ(child.err, "velkar-trace: cannot write to VELKAR_TRACE file " + fifo +
                           ": full: its reader does not keep up; trace off\n");
  // What came through are whole lines.
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  close(reader);
  EXPECT_FALSE(got.empty());
  EXPECT_EQ(got.back(), '\n');
  EXPECT_EQ(count_of(got, "velkar-trace "), count_of(got, "\n"));
}

// VELKAR_TRACE=stderr with stderr a pipe nobody reads any more: the
// program is not killed by SIGPIPE and ends as it would untraced.
TEST_F(TraceEnvironment, StandardErrorIntoAClosedPipe) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  close(p[0]);
  const int err = dup(p[1]);  // without O_CLOEXEC: the child's stderr
  close(p[1]);
  ASSERT_GE(err, 0);
  const Child child = run_child({"VELKAR_TRACE=stderr"}, dir, err);
  close(err);
  ASSERT_NE(child.status, -1) << ended(child);
  EXPECT_FALSE(WIFSIGNALED(child.status)) << ended(child);
  EXPECT_EQ(child.status, 0) << ended(child);
}

}  // namespace
