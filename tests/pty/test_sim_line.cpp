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
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "raw_line.h"
#include "sim_helpers.h"
#include "simulator.h"

namespace {

using namespace std::chrono;
using velkar::sim::Bytes;
using velkar::sim::Fault;
using velkar::sim::FaultKind;
using velkar::sim::Simulator;
using velkar::simtest::frames_in;
using velkar::simtest::RawLine;
using velkar::simtest::request;

const Bytes kProbe = request(0x13, {0x30, 0x30});

velkar::sim::Options at(int baud) {
  velkar::sim::Options o;
  o.baud = baud;
  return o;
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
    us.push_back(static_cast<double>(duration_cast<microseconds>(steady_clock::now() - t0).count()));
    ASSERT_EQ(r, (Bytes{0xA7, 0x02, 0x00, 0x13, 0xB6}));
  }
  std::sort(us.begin(), us.end());
  // The median, so one scheduling hiccup on a loaded machine does not count.
  EXPECT_LT(us[us.size() / 2], 1000.0) << "median answer time in microseconds";
}

TEST(SimLine, RequestAtAnotherRateIsUnreadableAndUnanswered) {
  Simulator sim(at(19200));
  ASSERT_TRUE(sim.start());
  RawLine line(sim.slave_path(), 9600);
  ASSERT_TRUE(line.send(kProbe));
  EXPECT_TRUE(line.receive(250).empty());
  EXPECT_GE(sim.counters().unreadable, 1u);
  EXPECT_EQ(sim.counters().requests, 0u);
  line.set_rate(19200);
  ASSERT_TRUE(line.send(kProbe));
  EXPECT_EQ(frames_in(line.receive()).size(), 1u);
}

TEST(SimLine, BaudSwitchIsReadyAtTheNewRate300msAfterTheFrame) {
  Simulator sim;
  ASSERT_TRUE(sim.start());
  RawLine line(sim.slave_path(), 9600);
  const auto t0 = steady_clock::now();
  ASSERT_TRUE(line.send(request(0x15, {0x01})));
  EXPECT_EQ(line.receive_n(5), (Bytes{0xA7, 0x02, 0x00, 0x15, 0xB0})) << "answered at the old rate";
  // The frame arrived between t0 and now, so the reader is ready by t1 + 300 ms.
  const auto t1 = steady_clock::now();
  EXPECT_EQ(sim.baud(), 19200);
  line.set_rate(19200);
  std::this_thread::sleep_until(t0 + milliseconds(150));
  ASSERT_TRUE(line.send(kProbe));
  EXPECT_TRUE(line.receive_n(5, 100).empty()) << "still switching";
  std::this_thread::sleep_until(t1 + milliseconds(310));
  ASSERT_TRUE(line.send(kProbe));
  EXPECT_EQ(line.receive_n(5).size(), 5u);
  line.set_rate(9600);
  ASSERT_TRUE(line.send(kProbe));
  EXPECT_TRUE(line.receive(200).empty()) << "9600 is the wrong rate now";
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

  // A frame cut short goes stale; the next request is answered as usual.
  ASSERT_TRUE(line.send({0xA7, 0x05, 0x04, 0x78}));
  EXPECT_TRUE(line.receive(200).empty());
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
  EXPECT_TRUE(line.receive(200).empty()) << "a frame at another rate is not heard";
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
  ASSERT_TRUE(line.send(kProbe));
  EXPECT_TRUE(line.receive(250).empty());
  ASSERT_TRUE(line.send(kProbe));
  EXPECT_EQ(line.receive().size(), 5u) << "the fault hit one request only";

  sim.inject(0x13, {FaultKind::HangUp, 0}, 1);
  ASSERT_TRUE(line.send(kProbe));
  pollfd p{line.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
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
    bool gone = false;
    for (int i = 0; i < 50 && !gone; ++i) {
      ASSERT_TRUE(line.send(request(0x01, {1})));
      f = frames_in(line.receive(100));
      gone = f.size() == 1 && f[0][2] == velkar::sim::kNoCard;
    }
    EXPECT_TRUE(gone);
  }
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  reap.done = true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct stat ls {};
  EXPECT_NE(lstat(link.c_str(), &ls), 0) << "the link is removed on exit";
  std::ifstream saved(save, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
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
    // The first probe is lost, the second gets a wrong check byte, the rest
    // are answered, each byte taking its time on the line.
    Running sim(
        {"--fault", "13:silence:0:1", "--fault", "13:badcheck:0:1", "--trace", "--wire-time"}, err);
    ASSERT_EQ(sim.path.rfind("/dev/pts/", 0), 0u) << sim.path;
    RawLine line(sim.path, 9600);
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(line.send(kProbe));
    EXPECT_TRUE(line.receive(300).empty()) << "silence";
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
