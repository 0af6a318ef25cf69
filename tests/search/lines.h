// The far ends of the lines a search meets, each on a pseudo-terminal whose
// path is a link in a folder of the test's own: a simulated reader in a
// velkar-sim process, a line that stays silent, one that answers text, and
// one another process holds.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/pty_master.h"
#include "velkar.h"

extern char** environ;

namespace velkar_search_test {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A program started with its output thrown away; it and what it starts are
// ended by SIGTERM.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv, const std::string& out = "/dev/null") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // A group of its own, so that the end reaches the programs it starts.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Runs a program to its end (killed after `limit`, a bound against a
// hang): its exit status (-1 when it did not exit) and what it wrote on
// stderr, which goes through `err_file`.
struct Ran {
  int status = -1;
  std::string err;
};
inline Ran run(const std::vector<std::string>& argv, const std::string& err_file,
               std::chrono::seconds limit = std::chrono::seconds(30)) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  Ran r;
  const int spawned = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return r;
  const auto end = Clock::now() + limit;
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) != pid) {
    if (Clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream in(err_file);
  r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return r;
}

// Whether `path` exists within `limit` (a bound against a hang).
inline bool appears(const std::string& path,
                    std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto end = Clock::now() + limit;
  while (::access(path.c_str(), F_OK) != 0) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A pty whose master this process keeps, linked as `link`. With `answer`
// non-empty, every chunk of bytes that arrives is answered with it.
class Line {
 public:
  Line(const std::string& link, std::string answer = "") : answer_(std::move(answer)) {
    std::string slave;
    master_ = velkar::sim::open_pty_master(slave);
    if (master_ < 0 || ::symlink(slave.c_str(), link.c_str()) != 0) return;
    path_ = link;
    worker_ = std::thread([this] { serve(); });
  }
  ~Line() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    if (master_ >= 0) ::close(master_);
  }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  const std::string& path() const { return path_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      if ((p.revents & POLLIN) == 0) {
        // No slave open: the master reports a hang-up at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      char buf[256];
      if (::read(master_, buf, sizeof buf) <= 0) continue;
      if (!answer_.empty() && ::write(master_, answer_.data(), answer_.size()) < 0) continue;
    }
  }

  std::string answer_;
  int master_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

// Things at a path in `dir` that are no serial line: a plain file, a
// directory and a FIFO.
struct NotLines {
  explicit NotLines(const std::string& dir)
      : file(dir + "/plain"), folder(dir + "/folder"), fifo(dir + "/fifo") {
    std::ofstream(file) << "not a device\n";
    made = ::mkdir(folder.c_str(), 0700) == 0 && ::mkfifo(fifo.c_str(), 0600) == 0;
  }
  std::string file, folder, fifo;
  bool made = false;
};

// A line another process holds, as a terminal program holds its port.
// held() tells whether the holder took it (within a bound against a hang).
class HeldLine {
 public:
  explicit HeldLine(const std::string& link)
      : line_(link), holder_({"flock", line_.path(), "sleep", "120"}) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    rf_probe_result r{};
    while (rf_probe_device(path().c_str(), &r) != RF_PROBE_BUSY && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    held_ = r.outcome == RF_PROBE_BUSY;
  }
  const std::string& path() const { return line_.path(); }
  bool held() const { return held_; }

 private:
  Line line_;
  Process holder_;
  bool held_ = false;
};

}  // namespace velkar_search_test
