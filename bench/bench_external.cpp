// rf_get_status against velkar-sim running as a program of its own, as a
// reader is: another process on the far side of the line, not a thread of
// the caller's. The library's exchange is held against the bare client
// (bench/bare_client.c), against the bare client with one of the library's
// ways added at a time (its purge before each request; its reads: a
// non-blocking descriptor, read what is there, poll when nothing is, 3
// bytes and then the rest), and, when the Python given has pyserial,
// against pyserial's client (bench/pyserial_status.py): in rounds on one
// simulator, wire time off, each client's block on the port opened afresh
// and the order rotating by one each round. The library and the bare
// client also run against the simulator as a thread of this program (the
// setup of bench_velkar) in the same rounds, so the two setups meet the
// same load. Every round checks that all clients got the same status.
//
// usage: bench_external --sim PATH/velkar-sim [--rounds R] [--block N]
//            [--python PATH] [--py-block N] [--in-process 0|1]
//            [--cpu N] [--sim-cpu N] [--dump FILE]
//        bench_external --sim PATH --only CLIENT [--block N]
// --cpu and --sim-cpu keep this program and the simulator (both of its
// kinds) on one processor each. The second form makes N exchanges of one
// client (lib, bare, bare-purge, bare-poll, bare-both) against the separate
// simulator and exits, for strace -f of that client and the simulator.
//
// It reports; it asserts nothing about time. It fails (status 1) when an
// exchange fails or two clients' status bytes differ.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bare_client.h"
#include "bench/stats.h"
#include "sim/simulator.h"
#include "velkar.h"

extern char** environ;

namespace {

using velkar::bench::Clock;
using velkar::bench::median;
using velkar::bench::percentile;
using velkar::bench::us_since;

constexpr int kBaud = 9600;
constexpr int kAnswer = 19;  // A7 L, status, code, 14 status bytes, check

// Processor time the calling thread has used, user and system.
double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// velkar-sim as a child process; its first line on stdout is the slave.
class SimProcess {
 public:
  // `cpu` >= 0: the simulator runs on that processor alone.
  SimProcess(const std::string& program, int cpu) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, out[1]);
    std::string taskset = "/usr/bin/taskset", list = std::to_string(cpu), opt = "-c";
    char* plain[] = {const_cast<char*>(program.c_str()), nullptr};
    char* pinned[] = {taskset.data(), opt.data(), list.data(), const_cast<char*>(program.c_str()),
                      nullptr};
    char** argv = cpu >= 0 ? pinned : plain;
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    char c;
    while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n') path_ += c;
    out_ = out[0];  // kept open: the simulator may print more
  }
  ~SimProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  const std::string& path() const { return path_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string path_;
};

// The 14 status bytes a client got, to compare across clients.
struct Status {
  unsigned char bytes[14] = {};
  bool valid = false;
};

bool same(const Status& a, const Status& b) {
  return a.valid && b.valid && std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

bool library_block(const std::string& path, int n, std::vector<double>& us, double& cpu,
                   Status& st) {
  const int h = rf_open_device(path.c_str(), kBaud);
  if (h < 0) return false;
  bool ok = true;
  const double cpu0 = thread_cpu_us();
  for (int i = 0; i < n && ok; ++i) {
    const Clock::time_point t0 = Clock::now();
    ok = rf_get_status(h, st.bytes) == RF_OK;
    const double d = us_since(t0);
    if (ok) us.push_back(d);
  }
  cpu = (thread_cpu_us() - cpu0) / n;
  rf_exit(h);
  st.valid = ok;
  return ok;
}

// A sound status answer's 14 bytes, from a whole frame.
bool status_of(const unsigned char* frame, Status& st) {
  unsigned char x = 0;
  for (int i = 0; i < kAnswer - 1; ++i) x = static_cast<unsigned char>(x ^ frame[i]);
  if (frame[1] != kAnswer - 3 || frame[2] != 0 || frame[3] != 0x11 || x != frame[kAnswer - 1]) {
    return false;
  }
  std::memcpy(st.bytes, frame + 4, sizeof st.bytes);
  st.valid = true;
  return true;
}

// How a bare client's block goes: as written by hand (one write, blocking
// reads), or with one of the library's ways added, to tell where a
// difference between the two comes from.
struct BareStyle {
  bool purge;        // both queues discarded before each request, as the library does
  bool nonblocking;  // O_NONBLOCK; read what is there, poll when nothing is, ask
                     // for 3 bytes and then the rest, as the library's port and
                     // frame layer do
};

// One status exchange the library's way of reading: the whole answer in
// `frame`, or -1.
int nonblocking_status(int fd, unsigned char* frame, size_t cap) {
  static const unsigned char request[4] = {0xA7, 0x01, 0x11, 0xB7};
  if (write(fd, request, sizeof request) != static_cast<ssize_t>(sizeof request)) return -1;
  size_t got = 0;
  size_t want = 3;  // start, length and status: then the length is certain
  while (got < want) {
    const ssize_t r = read(fd, frame + got, want - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
      if (frame[0] != 0xA7) return -1;
      if (got >= 2) want = static_cast<size_t>(frame[1]) + 3;
      if (want > cap) return -1;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 || errno != EAGAIN) return -1;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) return -1;
  }
  return static_cast<int>(got);
}

bool bare_block(const std::string& path, BareStyle style, int n, std::vector<double>& us,
                double& cpu, Status& st) {
  const int fd = bare_open(path.c_str());
  if (fd < 0) return false;
  if (style.nonblocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  bare_guard_start(10);
  unsigned char frame[64] = {};
  bool ok = true;
  const double cpu0 = thread_cpu_us();
  for (int i = 0; i < n && ok; ++i) {
    const Clock::time_point t0 = Clock::now();
    if (style.purge) {
      tcflush(fd, TCOFLUSH);
      tcflush(fd, TCIFLUSH);
    }
    ok = (style.nonblocking ? nonblocking_status(fd, frame, sizeof frame)
                            : bare_status(fd, frame, sizeof frame)) == kAnswer;
    const double d = us_since(t0);
    if (ok) us.push_back(d);
  }
  cpu = (thread_cpu_us() - cpu0) / n;
  bare_guard_stop();
  bare_close(fd);
  return ok && status_of(frame, st);
}

// pyserial's block: bench/pyserial_status.py prints one time (us) a line,
// then "status" and the 14 bytes in hex.
bool pyserial_block(const std::string& python, const std::string& script, const std::string& path,
                    int n, std::vector<double>& us, double& cpu, Status& st) {
  const std::string cmd =
      "'" + python + "' '" + script + "' '" + path + "' " + std::to_string(n) + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char line[256];
  int got = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    if (std::strncmp(line, "status ", 7) == 0) {
      unsigned v[14];
      if (std::sscanf(line + 7, "%2x%2x%2x%2x%2x%2x%2x%2x%2x%2x%2x%2x%2x%2x", &v[0], &v[1], &v[2],
                      &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12],
                      &v[13]) == 14) {
        for (int i = 0; i < 14; ++i) st.bytes[i] = static_cast<unsigned char>(v[i]);
        st.valid = true;
      }
    } else if (std::strncmp(line, "cpu ", 4) == 0) {
      cpu = std::strtod(line + 4, nullptr);
    } else if (char* end = nullptr; line[0] >= '0' && line[0] <= '9') {
      us.push_back(std::strtod(line, &end));
      ++got;
    } else {
      std::fprintf(stderr, "pyserial: %s", line);
    }
  }
  return pclose(p) == 0 && got == n && st.valid;
}

// One client in one setup: its samples and each round's median.
struct Series {
  std::string name;
  std::vector<double> us;
  std::vector<double> round_medians;
  std::vector<double> cpu;  // each round's processor time per exchange, the client's thread
};

void print_row(const Series& s) {
  if (s.us.empty()) return;
  std::printf("| %s | %zu | %.1f | %.1f | %.1f | %.1f | %.1f to %.1f | %.1f |\n", s.name.c_str(),
              s.us.size(), *std::min_element(s.us.begin(), s.us.end()), percentile(s.us, 10),
              median(s.us), percentile(s.us, 90),
              *std::min_element(s.round_medians.begin(), s.round_medians.end()),
              *std::max_element(s.round_medians.begin(), s.round_medians.end()), median(s.cpu));
}

// a minus b: of the percentiles, and of the two clients' medians round by
// round (the paired difference: a round's two blocks ran within a fraction
// of a second of each other, under the same load): their range and median.
void print_difference(const char* name, const Series& a, const Series& b) {
  if (a.us.empty() || b.us.empty()) return;
  std::vector<double> d;
  for (std::size_t i = 0; i < a.round_medians.size() && i < b.round_medians.size(); ++i) {
    d.push_back(a.round_medians[i] - b.round_medians[i]);
  }
  std::printf("| %s | | | %.1f | %.1f | %.1f | %.1f to %.1f (median %.1f) | %.1f |\n", name,
              percentile(a.us, 10) - percentile(b.us, 10), median(a.us) - median(b.us),
              percentile(a.us, 90) - percentile(b.us, 90), *std::min_element(d.begin(), d.end()),
              *std::max_element(d.begin(), d.end()), median(d), median(a.cpu) - median(b.cpu));
}

bool has_pyserial(const std::string& python) {
  const std::string cmd = "'" + python + "' -c 'import serial' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// One kind of client; `key` names it for --only and in the differences.
struct Client {
  enum Kind { kLibrary, kBare, kPyserial };
  const char* key;
  const char* name;
  Kind kind;
  BareStyle style;
};

bool run_block(const Client& c, const std::string& path, int block, const std::string& python,
               const std::string& script, int py_block, std::vector<double>& us, double& cpu,
               Status& st) {
  switch (c.kind) {
    case Client::kLibrary: return library_block(path, block, us, cpu, st);
    case Client::kBare: return bare_block(path, c.style, block, us, cpu, st);
    case Client::kPyserial: return pyserial_block(python, script, path, py_block, us, cpu, st);
  }
  return false;
}

// Keeps the calling thread on processor `cpu` (-1: on every one).
bool pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu < 0) {
    for (int i = 0; i < CPU_SETSIZE; ++i) CPU_SET(i, &set);
  } else {
    CPU_SET(cpu, &set);
  }
  if (sched_setaffinity(0, sizeof set, &set) == 0) return true;
  std::perror("bench_external: sched_setaffinity");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  bare_guard_init();  // before any thread starts: see bare_client.h
  std::string sim_program, python = "/usr/bin/python3", only, dump_path;
  std::string script = std::string(VELKAR_BENCH_SOURCE_DIR) + "/pyserial_status.py";
  int rounds = 20, block = 250, py_block = 100, client_cpu = -1, sim_cpu = -1;
  bool in_process = true;
  if (argc % 2 == 0) {
    std::fprintf(stderr, "bench_external: %s wants a value\n", argv[argc - 1]);
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--sim") {
      sim_program = v;
    } else if (k == "--rounds") {
      rounds = std::atoi(v.c_str());
    } else if (k == "--block") {
      block = std::atoi(v.c_str());
    } else if (k == "--python") {
      python = v;
    } else if (k == "--py-block") {
      py_block = std::atoi(v.c_str());
    } else if (k == "--in-process") {
      in_process = v != "0";
    } else if (k == "--cpu") {
      client_cpu = std::atoi(v.c_str());
    } else if (k == "--sim-cpu") {
      sim_cpu = std::atoi(v.c_str());
    } else if (k == "--dump") {
      dump_path = v;
    } else if (k == "--only") {
      only = v;
    } else {
      std::fprintf(stderr, "bench_external: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  const std::vector<Client> clients = {
      {"lib", "library: rf_get_status", Client::kLibrary, {}},
      {"bare", "bare client: one write, blocking reads", Client::kBare, {false, false}},
      {"bare-purge", "bare client + the library's purge (2 tcflush)", Client::kBare, {true, false}},
      {"bare-poll",
       "bare client + the library's reads (nonblocking, poll, 3 + 16)",
       Client::kBare,
       {false, true}},
      {"bare-both", "bare client + purge + the library's reads", Client::kBare, {true, true}},
      {"pyserial", "pyserial: purge, write, read(19)", Client::kPyserial, {}},
  };
  const Client* only_client = nullptr;
  for (const Client& c : clients) {
    if (c.key == only && c.kind != Client::kPyserial) only_client = &c;
  }
  if (sim_program.empty() || rounds < 1 || block < 1 || py_block < 1 ||
      (!only.empty() && only_client == nullptr)) {
    std::fprintf(stderr,
                 "usage: %s --sim PATH/velkar-sim [--rounds R] [--block N] [--python PATH]\n"
                 "       [--py-block N] [--in-process 0|1] [--cpu N] [--sim-cpu N] [--dump FILE]\n"
                 "       %s --sim PATH --only lib|bare|bare-purge|bare-poll|bare-both "
                 "[--block N]\n",
                 argv[0], argv[0]);
    return 2;
  }

  if (!pin(client_cpu)) return 2;
  SimProcess sim(sim_program, sim_cpu);
  if (sim.path().empty()) {
    std::fprintf(stderr, "bench_external: %s printed no terminal\n", sim_program.c_str());
    return 1;
  }
  if (only_client != nullptr) {
    std::vector<double> us;
    double cpu = 0;
    Status st;
    const bool ok =
        run_block(*only_client, sim.path(), block, python, script, py_block, us, cpu, st);
    std::printf("%s: %zu exchanges, median %.1f us\n", only.c_str(), us.size(), median(us));
    return ok ? 0 : 1;
  }

  std::unique_ptr<velkar::sim::Simulator> thread_sim;
  if (in_process) {
    thread_sim = std::make_unique<velkar::sim::Simulator>();
    // Its thread takes the affinity of the thread that starts it.
    const bool started = pin(sim_cpu) && thread_sim->start() && pin(client_cpu);
    if (!started) {
      std::fprintf(stderr, "bench_external: the in-process simulator did not start\n");
      return 1;
    }
  }
  const bool py = has_pyserial(python);

  // The blocks of a round, in the order of the first round; each round
  // starts one later, so every client goes first, second... alike.
  struct Block {
    const Client* client;
    bool separate;
    Series series;
  };
  std::vector<Block> blocks;
  for (const Client& c : clients) {
    if (c.kind != Client::kPyserial || py) blocks.push_back({&c, true, {c.name, {}, {}, {}}});
  }
  if (in_process) {
    blocks.push_back({&clients[0], false, {clients[0].name, {}, {}, {}}});
    blocks.push_back({&clients[1], false, {clients[1].name, {}, {}, {}}});
  }

  // --dump FILE: every sample, "client setup round us" a line, for a
  // closer look than the table's.
  FILE* dump = dump_path.empty() ? nullptr : std::fopen(dump_path.c_str(), "w");
  if (!dump_path.empty() && dump == nullptr) {
    std::perror(dump_path.c_str());
    return 2;
  }
  for (int r = 0; r < rounds; ++r) {
    std::vector<Status> seen;
    for (std::size_t j = 0; j < blocks.size(); ++j) {
      Block& b = blocks[(j + static_cast<std::size_t>(r)) % blocks.size()];
      const std::string& path = b.separate ? sim.path() : thread_sim->slave_path();
      std::vector<double> us;
      double cpu = 0;
      Status st;
      if (!run_block(*b.client, path, block, python, script, py_block, us, cpu, st)) {
        std::fprintf(stderr, "bench_external: %s (%s) failed in round %d\n", b.client->name,
                     b.separate ? "separate process" : "in process", r + 1);
        return 1;
      }
      seen.push_back(st);
      if (dump != nullptr) {
        for (const double t : us) {
          std::fprintf(dump, "%s\t%s\t%d\t%.1f\n", b.client->key, b.separate ? "process" : "thread",
                       r + 1, t);
        }
      }
      b.series.round_medians.push_back(median(us));
      b.series.cpu.push_back(cpu);
      b.series.us.insert(b.series.us.end(), us.begin(), us.end());
    }
    for (const Status& s : seen) {
      if (!same(s, seen.front())) {
        std::fprintf(stderr, "bench_external: the clients' status bytes differ in round %d\n",
                     r + 1);
        return 1;
      }
    }
  }

  if (dump != nullptr) std::fclose(dump);
  const auto series = [&](const char* key, bool separate) -> const Series* {
    for (const Block& b : blocks) {
      if (b.separate == separate && std::strcmp(b.client->key, key) == 0) return &b.series;
    }
    return nullptr;
  };
  const char* const head =
      "| client | exchanges | min (us) | p10 (us) | median (us) | p90 (us) | round medians "
      "(us) | CPU per exchange (us) |\n|---|---:|---:|---:|---:|---:|---:|---:|\n";
  std::printf(
      "\n## rf_get_status against velkar-sim as a separate process (wire time off, "
      "%d rounds)\n\n",
      rounds);
  std::printf(
      "Blocks of %d exchanges (pyserial: %d), each on the port opened afresh, the "
      "order rotating by one each round.%s\n\n%s",
      block, py_block, py ? "" : " pyserial: not found in that Python (Debian: python3-serial).",
      head);
  for (const Block& b : blocks) {
    if (b.separate) print_row(b.series);
  }
  const Series* bare = series("bare", true);
  for (const Block& b : blocks) {
    if (!b.separate || &b.series == bare) continue;
    print_difference((std::string(b.client->key) + " minus bare").c_str(), b.series, *bare);
  }
  if (in_process) {
    std::printf("\n## The same clients against the simulator as a thread of this program\n\n%s",
                head);
    print_row(*series("lib", false));
    print_row(*series("bare", false));
    print_difference("lib minus bare", *series("lib", false), *series("bare", false));
  }
  return 0;
}
