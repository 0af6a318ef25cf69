// The simulator on a real pseudo-terminal, driven with raw bytes: line
// rate, baud switch, one answer per request, bad input, unasked frames,
// faults, wire time, trace, and the velkar-sim program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sim/simulator.h"
#include "tests/pty/raw_line.h"
#include "tests/pty/sim_helpers.h"

namespace {

using namespace std::chrono;
using velkar::sim::Bytes;
using velkar::sim::Fault;
using velkar::sim::FaultKind;
using velkar::sim::Simulator;
using velkar::simtest::eventually;
using velkar::simtest::frames_in;
using velkar::simtest::RawLine;
using velkar::simtest::request;

const Bytes kProbe = request(0x13, {0x30, 0x30});

velkar::sim::Options at(int baud) {
  velkar::sim::Options o;
  o.baud = baud;
  return o;
}

// The reader's trace lines, each with the time it was given. The reader
// traces bytes after it has read them, so a line's time is no earlier than
// the read: an upper bound of when the reader took them in.
class TimedTrace {
 public:
  struct Line {
    std::size_t index;
    steady_clock::time_point at;
    std::string text;
  };

  // Options that send the trace here. The sink may be given `hold`, called
  // on the reader's thread for each line: a test can stop the reader there.
  velkar::sim::Options options(std::function<void(const std::string&)> hold = {}) {
    velkar::sim::Options o;
    o.trace = true;
    o.trace_sink = [this, hold](const std::string& l) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back({lines_.size(), steady_clock::now(), l});
      }
      if (hold) hold(l);
    };
    return o;
  }

  // The first line from index `from` on that starts with `prefix`, waited
  // for (a bound against a hang, not a guess of how soon).
  std::optional<Line> wait_for(const std::string& prefix, std::size_t from = 0) {
    std::optional<Line> found;
    eventually([&] {
      std::lock_guard<std::mutex> lock(mu_);
      for (std::size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].text.rfind(prefix, 0) == 0) {
          found = lines_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

long long ms_between(steady_clock::time_point from, steady_clock::time_point to) {
  return duration_cast<milliseconds>(to - from).count();
}

TEST(SimLine, AnswersWithinAMillisecondOfTheLastRequestByte) {
  Simulator sim;
  ASSERT_TRUE(sim.start());
  RawLine line(sim.slave_path(), 9600);
  ASSERT_TRUE(line.ok());
  std::vector<double> us;
  for (int i = 0; i < 31; ++i) {
    const auto t0 = steady_clock::now();
    ASSERT_TRUE(line.send(kProbe));
    const Bytes r = line.receive_n(5);
    us.push_back(
        static_cast<double>(duration_cast<microseconds>(steady_clock::now() - t0).count()));
    ASSERT_EQ(r, (Bytes{0xA7, 0x02, 0x00, 0x13, 0xB6}));
  }
  std::sort(us.begin(), us.end());
  std::printf("answer times in microseconds: fastest %.0f, median %.0f, slowest %.0f\n", us.front(),
              us[us.size() / 2], us.back());
  // The fastest answer shows that no wait is built in: a reader that slept
  // or waited for a quiet line before answering would never be this quick.
  // The median shows that the answers are not held for a tick; its bound
  // leaves room for a busy machine, where a time slice of another program
  // (some 10 ms) may fall into many of the exchanges.
  EXPECT_LT(us.front(), 1000.0) << "fastest answer time in microseconds";
  EXPECT_LT(us[us.size() / 2], 5000.0) << "median answer time in microseconds";
}

TEST(SimLine, RequestAtAnotherRateIsUnreadableAndUnanswered) {
  Simulator sim(at(19200));
  ASSERT_TRUE(sim.start());
  RawLine line(sim.slave_path(), 9600);
  ASSERT_TRUE(line.send(kProbe));
  ASSERT_TRUE(eventually([&] { return sim.counters().unreadable >= 1; }))
      << "the reader never took the bytes in";
  EXPECT_TRUE(line.within(150).empty());
  EXPECT_EQ(sim.counters().requests, 0u);
  line.set_rate(19200);
  ASSERT_TRUE(line.send(kProbe));
  EXPECT_EQ(frames_in(line.receive()).size(), 1u);
}

// A caller must wait 300 ms after its baud-switch frame; one that waits only
// 200 ms must be refused. Each attempt, on a fresh reader, sends a probe at
// the new rate 200 ms and another 300 ms after the frame went out. Whether
// an attempt can judge a side depends on how late the threads ran: the
// reader is deaf for 250 ms from when it read the frame, which is no
// earlier than this thread wrote it and no later than the reader traced
// it. A side is judged only when those bounds settle it; an attempt that
// a busy machine left open is repeated, and a side never judged fails.
TEST(SimLine, BaudSwitchIsReadyAtTheNewRate300msAfterTheFrame) {
  constexpr int kAttempts = 6;
  constexpr auto kDeaf = milliseconds(250);
  const Bytes probe_answer{0xA7, 0x02, 0x00, 0x13, 0xB6};
  int refused_judged = 0, answered_judged = 0;
  std::string open_attempts;
  for (int attempt = 0; attempt < kAttempts && (refused_judged == 0 || answered_judged == 0);
       ++attempt) {
    TimedTrace trace;
    Simulator sim(trace.options());
    ASSERT_TRUE(sim.start());
    RawLine line(sim.slave_path(), 9600);
    const auto t0 = steady_clock::now();
    ASSERT_TRUE(line.send(request(0x15, {0x01})));
    const auto sent = steady_clock::now();
    ASSERT_EQ(line.receive_n(5), (Bytes{0xA7, 0x02, 0x00, 0x15, 0xB0}))
        << "answered at the old rate";
    EXPECT_EQ(sim.baud(), 19200);
    const auto switched = trace.wait_for("<- A7 02 15 01");
    ASSERT_TRUE(switched);
    line.set_rate(19200);

    // 200 ms: refused, when the reader read this probe (no later than it
    // traced it) before t0 + 250 ms, which is no later than the switch
    // frame's read + 250 ms.
    std::this_thread::sleep_until(sent + milliseconds(200));
    ASSERT_TRUE(line.send(kProbe));
    const auto early = trace.wait_for("<- ", switched->index + 1);
    ASSERT_TRUE(early) << "the reader never took the early probe in";
    const bool early_answered = sim.counters().requests > 1;
    if (early->at < t0 + kDeaf) {
      ++refused_judged;
      EXPECT_FALSE(early_answered) << "a probe that the reader read " << ms_between(sent, early->at)
                                   << " ms after the switch frame went out was answered";
      EXPECT_TRUE(line.within(50).empty()) << "still switching";
    } else {
      open_attempts += " early probe read " + std::to_string(ms_between(sent, early->at)) + " ms;";
      if (early_answered) line.receive_n(5);
    }

    // 300 ms: answered, when this probe went out (no earlier than the
    // reader read it) at least 250 ms after the reader traced the frame.
    std::this_thread::sleep_until(sent + milliseconds(300));
    const auto late_sent = steady_clock::now();
    ASSERT_TRUE(line.send(kProbe));
    const Bytes late_answer = line.receive_n(5);
    if (late_sent >= switched->at + kDeaf) {
      ++answered_judged;
      EXPECT_EQ(late_answer, probe_answer) << "a probe sent " << ms_between(switched->at, late_sent)
                                           << " ms after the reader read the switch frame";
    } else {
      open_attempts += " switch frame traced " + std::to_string(ms_between(sent, switched->at)) +
                       " ms after it went out;";
    }

    EXPECT_TRUE(trace.wait_for("   now at 19200 baud, deaf for ", switched->index));
    if (refused_judged > 0 && answered_judged > 0) {
      // And the old rate is the wrong one now.
      const auto unreadable = sim.counters().unreadable;
      line.set_rate(9600);
      ASSERT_TRUE(line.send(kProbe));
      ASSERT_TRUE(eventually([&] { return sim.counters().unreadable > unreadable; }));
      EXPECT_TRUE(line.within(150).empty()) << "9600 is the wrong rate now";
    }
  }
  EXPECT_GT(refused_judged, 0) << "the 200 ms side was never judged in " << kAttempts
                               << " attempts:" << open_attempts;
  EXPECT_GT(answered_judged, 0) << "the 300 ms side was never judged in " << kAttempts
                                << " attempts:" << open_attempts;
}

TEST(SimLine, BadInputGetsNoAnswerOrOneErrorAndNeverTwo) {
  Simulator sim;
  ASSERT_TRUE(sim.start());
  RawLine line(sim.slave_path(), 9600);
  // A wrong check byte, noise and a valid probe in one go: the probe alone
  // is answered.
  Bytes bad = request(0x07, {4});
  bad.back() ^= 0x01;
  Bytes burst = bad;
  burst.insert(burst.end(), {0x00, 0xA7, 0x00, 0x13});
  burst.insert(burst.end(), kProbe.begin(), kProbe.end());
  ASSERT_TRUE(line.send(burst));
  std::size_t stray = 0;
  auto frames = frames_in(line.receive(), &stray);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][3], 0x13);
  EXPECT_EQ(stray, 0u);
  EXPECT_GE(sim.counters().garbled, 1u);

  // A frame cut short goes stale after 100 ms without a byte, never sooner
  // (the reader reads the bytes no earlier than they were sent); the next
  // request is answered as usual.
  const auto garbled = sim.counters().garbled;
  const auto cut_sent = steady_clock::now();
  ASSERT_TRUE(line.send({0xA7, 0x05, 0x04, 0x78}));
  ASSERT_TRUE(eventually([&] { return sim.counters().garbled > garbled; }))
      << "the cut frame was never dropped";
  EXPECT_GE(steady_clock::now() - cut_sent, milliseconds(100));
  EXPECT_TRUE(line.within(50).empty());
  ASSERT_TRUE(line.send(kProbe));
  EXPECT_EQ(frames_in(line.receive()).size(), 1u);

  // Unknown code and wrong length: one error answer each.
  ASSERT_TRUE(line.send(request(0x10, {})));
  frames = frames_in(line.receive());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][2], velkar::sim::kUnknownCommand);
  ASSERT_TRUE(line.send(request(0x01, {0, 0})));
  frames = frames_in(line.receive());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][2], velkar::sim::kBadLength);
  const auto c = sim.counters();
  EXPECT_EQ(c.answers, c.requests);
}

// The reader's thread may look at the line late (a busy machine): the rest
// of a frame that already waits on the line then is in time, however long
// ago the first part came. The trace sink stops the thread, with a frame
// half read, until the rest has been written and more than the 100 ms
// frame gap has passed.
TEST(SimLine, RestOfAFrameWaitingOnTheLineIsInTimeWhenTheReaderLooksLate) {
  std::mutex mu;
  std::condition_variable cv;
  bool half_read = false, rest_sent = false;
  TimedTrace trace;
  Simulator sim(trace.options([&](const std::string& l) {
    if (l.find("(garbled, not answered)") == std::string::npos) return;
    const auto entered = steady_clock::now();
    std::unique_lock<std::mutex> lock(mu);
    half_read = true;
    cv.notify_all();
    cv.wait_for(lock, seconds(5), [&] { return rest_sent; });
    lock.unlock();
    // Past the frame gap, and time for the pty to hand the bytes over.
    std::this_thread::sleep_until(std::max(entered, steady_clock::now()) + milliseconds(300));
  }));
  ASSERT_TRUE(sim.start());
  RawLine line(sim.slave_path(), 9600);
  // A frame with a wrong check byte, whose trace line stops the thread, and
  // the first half of a probe, read in the same go.
  Bytes bad = request(0x07, {4});
  bad.back() ^= 0x10;
  Bytes first = bad;
  first.insert(first.end(), kProbe.begin(), kProbe.begin() + 3);
  ASSERT_TRUE(line.send(first));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(5), [&] { return half_read; }));
  }
  ASSERT_TRUE(line.send(Bytes(kProbe.begin() + 3, kProbe.end())));
  {
    std::lock_guard<std::mutex> lock(mu);
    rest_sent = true;
  }
  cv.notify_all();
  EXPECT_EQ(line.receive(), (Bytes{0xA7, 0x02, 0x00, 0x13, 0xB6}));
  const auto c = sim.counters();
  EXPECT_EQ(c.garbled, 1u) << "only the bad frame is dropped";
  EXPECT_EQ(c.requests, 1u);
}

TEST(SimLine, UnaskedFramesReachAnOpenPortAtTheReadersRate) {
  velkar::sim::Options o;
  o.announce = true;
  o.trace = getenv("SIMTRACE") != nullptr;
  Simulator sim(o);
  ASSERT_TRUE(sim.start());
  RawLine line(sim.slave_path(), 9600);
  sim.send_unasked({0x11, 0x22, 0x33, 0x44});
  EXPECT_EQ(line.receive(), (Bytes{0xA7, 0x04, 0x11, 0x22, 0x33, 0x44, 0xE7}));
  sim.remove_card();
  sim.insert_card();
  const Bytes b0 = velkar::simtest::le32(sim.card_serial());
  const Bytes announced = line.receive();
  ASSERT_EQ(announced.size(), 7u);
  EXPECT_EQ(Bytes(announced.begin() + 2, announced.begin() + 6), b0);
  line.set_rate(19200);
  sim.send_unasked({0x01});
  EXPECT_TRUE(line.within(200).empty()) << "a frame at another rate is not heard";
}

TEST(SimLine, FaultsOnTheLine) {
  Simulator sim;
  ASSERT_TRUE(sim.start());
  RawLine line(sim.slave_path(), 9600);
  sim.inject(0x13, {FaultKind::SlowBytes, 30}, 1);
  auto t0 = steady_clock::now();
  ASSERT_TRUE(line.send(kProbe));
  EXPECT_EQ(line.receive_n(5).size(), 5u);
  EXPECT_GE(steady_clock::now() - t0, milliseconds(140)) << "five bytes 30 ms apart";

  sim.inject(0x13, {FaultKind::Surplus, 0}, 1);
  ASSERT_TRUE(line.send(kProbe));
  EXPECT_EQ(line.receive().size(), 10u);

  sim.inject(velkar::sim::kEveryCommand, {FaultKind::Silence, 0}, 1);
  const auto requests = sim.counters().requests;
  ASSERT_TRUE(line.send(kProbe));
  ASSERT_TRUE(eventually([&] { return sim.counters().requests > requests; }));
  EXPECT_TRUE(line.within(150).empty()) << "silence";
  ASSERT_TRUE(line.send(kProbe));
  EXPECT_EQ(line.receive().size(), 5u) << "the fault hit one request only";

  sim.inject(0x13, {FaultKind::HangUp, 0}, 1);
  ASSERT_TRUE(line.send(kProbe));
  pollfd p{line.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_NE(p.revents & POLLHUP, 0) << "the line hung up";
  EXPECT_TRUE(sim.hung_up());
}

TEST(SimLine, WireTimeMakesBytesTakeTenBitTimes) {
  velkar::sim::Options o;
  o.wire_time = true;
  Simulator sim(o);
  ASSERT_TRUE(sim.start());
  RawLine line(sim.slave_path(), 9600);
  const auto t0 = steady_clock::now();
  ASSERT_TRUE(line.send(kProbe));
  EXPECT_EQ(line.receive_n(5).size(), 5u);
  // 6 request bytes and 5 answer bytes at 1.04 ms each.
  EXPECT_GE(steady_clock::now() - t0, microseconds(11 * 1041 - 500));
}

TEST(SimLine, TraceDecodesBothWays) {
  std::mutex mu;
  std::vector<std::string> lines;
  velkar::sim::Options o;
  o.trace = true;
  o.trace_sink = [&](const std::string& l) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(l);
  };
  Simulator sim(o);
  ASSERT_TRUE(sim.start());
  RawLine line(sim.slave_path(), 9600);
  ASSERT_TRUE(line.send(request(0x07, {4})));
  ASSERT_EQ(line.receive_n(5).size(), 5u);
  ASSERT_TRUE(line.send(request(0x05, {0x00, 0x01, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC})));
  ASSERT_EQ(line.receive_n(5).size(), 5u);
  sim.stop();
  std::lock_guard<std::mutex> lock(mu);
  auto has = [&](const std::string& s) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(s) != std::string::npos; });
  };
  EXPECT_TRUE(has("<- A7 02 07 04 A6  read block=0x04"));
  EXPECT_TRUE(has("-> A7 02 01 07 A3  status=no card"));
  // Keys stay out of the trace.
  EXPECT_TRUE(has("<- A7 09 05 00 01 ** ** ** ** ** ** "));
  EXPECT_TRUE(has("load_key mode=0x00 sector=0x01 key=************"));
  EXPECT_FALSE(has("9A"));
}

TEST(SimLine, StopIsIdempotentAndImageRoundTrips) {
  Simulator sim;
  std::vector<std::uint8_t> image(4096, 0);
  image[0] = 0x01;
  EXPECT_FALSE(sim.load_image(std::vector<std::uint8_t>(1000)));
  ASSERT_TRUE(sim.load_image(image));
  EXPECT_EQ(sim.image(), image);
  EXPECT_EQ(sim.card_serial(), 1u);
  ASSERT_TRUE(sim.start());
  EXPECT_FALSE(sim.start());
  sim.stop();
  sim.stop();
}

// --- The program ------------------------------------------------------------

std::string program_path() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  std::string dir(exe, static_cast<std::size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../sim/velkar-sim";
}

TEST(SimProgram, PrintsThePathLinksAnswersTakesSignalsAndSaves) {
  const std::string exe = program_path();
  struct stat st {};
  if (stat(exe.c_str(), &st) != 0) GTEST_SKIP() << "velkar-sim not built beside the tests: " << exe;
  char dir_template[] = "/tmp/velkar-sim-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string link = dir + "/reader", save = dir + "/card.bin";

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(exe.c_str(), exe.c_str(), "--link", link.c_str(), "--save", save.c_str(), "--serial",
          "0A0B0C0D", nullptr);
    _exit(127);
  }
  close(out[1]);
  // Whatever fails below, the program does not outlive the test.
  struct Reap {
    pid_t pid;
    bool done = false;
    ~Reap() {
      if (done) return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  std::string first;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') first += c;
  close(out[0]);
  ASSERT_EQ(first.rfind("/dev/pts/", 0), 0u) << first;
  {
    RawLine line(link, 9600);
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(line.send(request(0x01, {0})));
    auto f = frames_in(line.receive());
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(Bytes(f[0].begin() + 4, f[0].begin() + 8), (Bytes{0x0A, 0x0B, 0x0C, 0x0D}));
    kill(pid, SIGUSR2);  // the card leaves the field
    EXPECT_TRUE(eventually(
        [&] {
          if (!line.send(request(0x01, {1}))) return false;
          f = frames_in(line.receive());
          return f.size() == 1 && f[0][2] == velkar::sim::kNoCard;
        },
        seconds(10)));
  }
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  reap.done = true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct stat ls {};
  EXPECT_NE(lstat(link.c_str(), &ls), 0) << "the link is removed on exit";
  std::ifstream saved(save, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(saved)),
                                std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 1024u);
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[0]), 0x0A);
  struct stat ss {};
  ASSERT_EQ(stat(save.c_str(), &ss), 0);
  EXPECT_EQ(ss.st_mode & 0777, 0600u) << "an image holds the card's keys";
  std::remove(save.c_str());
  rmdir(dir.c_str());
}

bool program_built() {
  struct stat st {};
  return stat(program_path().c_str(), &st) == 0;
}

// execv's argument list: the program, then `args`, then the null pointer.
std::vector<const char*> program_argv(const std::string& exe,
                                      const std::vector<const char*>& args) {
  std::vector<const char*> argv{exe.c_str()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(nullptr);
  return argv;
}

// Runs the program with stderr dropped, and stdout too unless `stdout_fd`
// names where it goes; its exit status, -3 when a signal ended it, or -1
// when it ran longer than 5 s (and was killed).
int run_program(const std::vector<const char*>& args, int stdout_fd = -1) {
  const std::string exe = program_path();
  const std::vector<const char*> argv = program_argv(exe, args);
  const pid_t pid = fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(stdout_fd >= 0 ? stdout_fd : null, 1);
    dup2(null, 2);
    execv(exe.c_str(), const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
    std::this_thread::sleep_for(milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// The program running with `args`, its stderr going to `err`; the first
// line it printed is `path`. Killed when this goes out of scope.
struct Running {
  Running(const std::vector<const char*>& args, const std::string& err) {
    const std::string exe = program_path();
    const std::vector<const char*> argv = program_argv(exe, args);
    int out[2];
    if (pipe(out) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(e, 2);
      close(out[0]);
      execv(exe.c_str(), const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    close(out[1]);
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') path += c;
    close(out[0]);
  }
  ~Running() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
  std::string path;
};

TEST(SimProgram, FaultTraceAndWireTimeOptions) {
  if (!program_built()) GTEST_SKIP() << "velkar-sim not built beside the tests";
  char dir_template[] = "/tmp/velkar-sim-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string err = std::string(dir_template) + "/err";
  {
    // A rule of kind none lets the first probe pass; the second is lost, the
    // third gets a wrong check byte, the rest are answered, each byte taking
    // its time on the line.
    Running sim({"--fault", "13:none::1", "--fault", "13:silence:0:1", "--fault", "13:badcheck:0:1",
                 "--trace", "--wire-time"},
                err);
    ASSERT_EQ(sim.path.rfind("/dev/pts/", 0), 0u) << sim.path;
    RawLine line(sim.path, 9600);
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(line.send(kProbe));
    EXPECT_EQ(line.receive_n(5), (Bytes{0xA7, 0x02, 0x00, 0x13, 0xB6})) << "none passes it";
    ASSERT_TRUE(line.send(kProbe));
    // Its trace tells when the program has taken the probe in.
    EXPECT_TRUE(eventually([&] {
      std::ifstream in(err);
      const std::string t((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return t.find("fault: silence") != std::string::npos;
    }));
    EXPECT_TRUE(line.within(150).empty()) << "silence";
    ASSERT_TRUE(line.send(kProbe));
    Bytes damaged = line.receive_n(5);
    ASSERT_EQ(damaged.size(), 5u);
    EXPECT_NE(damaged.back(), 0xB6) << "the check byte should be wrong";
    const auto t0 = steady_clock::now();
    ASSERT_TRUE(line.send(kProbe));
    EXPECT_EQ(line.receive_n(5), (Bytes{0xA7, 0x02, 0x00, 0x13, 0xB6}));
    // 6 request bytes and 5 answer bytes at 1.04 ms each.
    EXPECT_GE(steady_clock::now() - t0, microseconds(11 * 1041 - 500));
  }
  std::ifstream in(err);
  const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(trace.find("<- A7 03 13 30 30 B7"), std::string::npos) << trace;
  EXPECT_NE(trace.find("-> A7 02 00 13 B6  status=ok"), std::string::npos) << trace;
  std::remove(err.c_str());
  rmdir(dir_template);
}

TEST(SimProgram, ClosedStdoutEndsItAndLeavesNoLink) {
  if (!program_built()) GTEST_SKIP() << "velkar-sim not built beside the tests";
  char dir_template[] = "/tmp/velkar-sim-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string link = std::string(dir_template) + "/reader";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  close(out[0]);  // nobody will read the path
  // Exits 1 (not killed by SIGPIPE, not left running).
  EXPECT_EQ(run_program({"--link", link.c_str()}, out[1]), 1);
  close(out[1]);
  struct stat ls {};
  EXPECT_NE(lstat(link.c_str(), &ls), 0) << "the link outlived the program";
  unlink(link.c_str());
  rmdir(dir_template);
}

TEST(SimProgram, BadArgumentsAreRefusedAtOnce) {
  if (!program_built()) GTEST_SKIP() << "velkar-sim not built beside the tests";
  const std::vector<std::vector<const char*>> cases = {
      {"--serial", "0x123456"},  // eight characters, not eight hex digits
      {"--serial", "-1234567"}, {"--serial", "1234567"},
      {"--card", "/dev/zero"},  // not a file: refused, never read without end
      {"--card", "/tmp"},       {"--card", "/nonexistent/card.bin"},
      {"--baud", "4800"},
  };
  for (const auto& args : cases) {
    EXPECT_EQ(run_program(args), 2) << args[0] << " " << args[1];
  }
}

}  // namespace
