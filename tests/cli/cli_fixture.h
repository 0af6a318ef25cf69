// What the tests of the velkar tool share: running it (and velkar-sim) as
// a program with its output in files, the simulator on a pseudo-terminal,
// and reading its JSON.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "sim/simulator.h"

extern char** environ;

// Each test file gets its own copy.
namespace velkar_cli_test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

struct Result {
  int status = -1;  // exit status, or -1 when the tool did not exit normally
  std::string out, err;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

[[maybe_unused]] Bytes read_bytes(const std::string& path) {
  const std::string s = read_file(path);
  return Bytes(s.begin(), s.end());
}

[[maybe_unused]] void write_bytes(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A program started with stdout and stderr going to files (stdout to
// `stdout_to` when given).
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& dir,
        const char* stdout_to = nullptr) {
    out_ = dir + "/out." + std::to_string(++counter_);
    err_ = dir + "/err." + std::to_string(counter_);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_to != nullptr) {
      posix_spawn_file_actions_addopen(&fa, 1, stdout_to, O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }

  pid_t pid() const { return pid_; }
  // What the program has printed on stdout so far.
  std::string out_so_far() const { return read_file(out_); }

  // Polls for the exit; true once the program has ended.
  bool done() {
    if (pid_ < 0 || ended_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    ended_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return true;
  }

  // Waits for the end (a hung tool is killed after `limit`) and collects
  // what it printed.
  Result finish(std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto until = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ended_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {status_, read_file(out_), read_file(err_)};
  }

 private:
  static inline int counter_ = 0;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
  std::string out_, err_;
};

std::string make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velkar-cli-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return "/tmp";
  return tmpl;
}

// Block b, byte i of the test pattern.
std::uint8_t pattern(int block, int i) { return static_cast<std::uint8_t>(block * 31 + i * 7 + 1); }

bool is_trailer(int block) { return block % 4 == 3; }

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.start());
    device = sim.slave_path();
    dir = make_temp_dir();
  }
  void TearDown() override {
    sim.stop();
    const std::string cmd = "rm -rf '" + dir + "'";
    if (dir.rfind("/tmp", 0) == 0 && dir != "/tmp") (void)std::system(cmd.c_str());
  }

  std::vector<std::string> argv(const std::vector<std::string>& args, bool with_device = true) {
    std::vector<std::string> a{VELKAR_TOOL};
    if (with_device) {
      a.push_back("--device");
      a.push_back(device);
    }
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }

  Result run(const std::vector<std::string>& args, bool with_device = true) {
    return Child(argv(args, with_device), dir).finish();
  }

  // Evaluates a Python expression over the JSON document `text` (bound as
  // d); fails the test when the text is not JSON.
  std::string json(const std::string& text, const std::string& expr) {
    const std::string file = dir + "/doc.json";
    std::ofstream(file) << text;
    const Result r =
        Child({VELKAR_PYTHON, "-c",
               "import json,sys\nd=json.load(open(sys.argv[1]))\nprint(eval(sys.argv[2]))", file,
               expr},
              dir)
            .finish();
    EXPECT_EQ(r.status, 0) << "not JSON: " << text << "\n" << r.err;
    return r.out.substr(0, r.out.find_last_not_of('\n') + 1);
  }

  // The fresh card with every data block (block 0 and trailers excepted)
  // filled with the test pattern.
  Bytes patterned_image() {
    Bytes image = sim.image();
    for (int b = 1; b < 64; ++b) {
      if (is_trailer(b)) continue;
      for (int i = 0; i < 16; ++i) image[static_cast<std::size_t>(b * 16 + i)] = pattern(b, i);
    }
    return image;
  }

  velkar::sim::Simulator sim;
  std::string device;
  std::string dir;
};

}  // namespace
}  // namespace velkar_cli_test
