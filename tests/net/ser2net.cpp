#include "tests/net/ser2net.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "velkar.h"

namespace velkar::nettest {

namespace {

using Clock = std::chrono::steady_clock;

// A server with a hundred accepters on a busy machine takes a while.
constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr auto kStopLimit = std::chrono::seconds(5);

bool executable(const std::string& p) { return access(p.c_str(), X_OK) == 0; }

// The child, between fork and exec: only system calls. Its output goes to
// the log; no descriptor of ours goes with it (a pty master the server
// held would keep a line open that a test hangs up); it ends when the
// thread that started it does, so a test that dies leaves no server behind.
[[noreturn]] void exec_server(const char* program, const char* config, const char* pidfile,
                              const char* threads, int log) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  dup2(log, 1);
  dup2(log, 2);
  const int null_in = open("/dev/null", O_RDONLY);
  if (null_in >= 0) dup2(null_in, 0);
  if (close_range(3, ~0U, 0) != 0) {
    for (int fd = 3; fd < 65536; ++fd) close(fd);
  }
  char* const argv[] = {
      const_cast<char*>(program), const_cast<char*>("-n"),    const_cast<char*>("-c"),
      const_cast<char*>(config),  const_cast<char*>("-P"),    const_cast<char*>(pidfile),
      const_cast<char*>("-t"),    const_cast<char*>(threads), nullptr};
  execv(program, argv);
  _exit(127);
}

}  // namespace

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string Ser2net::program() {
  for (const char* p : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"}) {
    if (executable(p)) return p;
  }
  return {};
}

std::vector<int> free_ports(std::size_t n) {
  // All held at once, so no two are the same; the kernel does not hand a
  // port it just gave out straight back.
  std::vector<int> fds;
  std::vector<int> ports;
  for (std::size_t i = 0; i < n; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (s >= 0) close(s);
      break;
    }
    fds.push_back(s);
    ports.push_back(ntohs(a.sin_port));
  }
  for (int s : fds) close(s);
  if (ports.size() != n) ports.clear();
  return ports;
}

bool listening(int port) {
  std::ifstream tcp("/proc/net/tcp");
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == want && state == "0A") return true;  // TCP_LISTEN
  }
  return false;
}

Ser2net::~Ser2net() {
  stop();
  if (!dir_.empty()) {
    for (const char* f : {"/ser2net.yaml", "/ser2net.pid", "/ser2net.log"}) {
      std::remove((dir_ + f).c_str());
    }
    rmdir(dir_.c_str());
  }
}

std::string Ser2net::start(const std::vector<Device>& devices, int threads) {
  if (pid_ > 0) return "already started";
  const std::string prog = program();
  if (prog.empty()) return "ser2net is not installed";
  char tmpl[] = "/tmp/velkar-ser2net.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
  dir_ = tmpl;
  ports_ = free_ports(2 * devices.size());
  if (ports_.size() != 2 * devices.size()) return "no free ports";

  // No character delay: the server would hold each answer back to batch it
  // with bytes that never come (about 1 ms at 19200 baud, more at 9600).
  std::ofstream conf(dir_ + "/ser2net.yaml");
  conf << "%YAML 1.1\n---\n";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const std::string connector =
        "serialdev," + devices[i].path + "," + std::to_string(devices[i].rate) + "n81,local";
    conf << "connection: &telnet" << i << "\n"
         << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << telnet_port(i) << "\n"
         << "  connector: " << connector << "\n"
         << "  options:\n    chardelay: false\n"
         << "connection: &raw" << i << "\n"
         << "  accepter: tcp,127.0.0.1," << raw_port(i) << "\n"
         << "  connector: " << connector << "\n"
         << "  options:\n    chardelay: false\n";
  }
  conf.close();
  if (!conf) return "cannot write " + dir_ + "/ser2net.yaml";

  const std::string config = dir_ + "/ser2net.yaml";
  const std::string pidfile = dir_ + "/ser2net.pid";
  const int log_fd =
      open((dir_ + "/ser2net.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) return "cannot create the log";
  const std::string thread_count = std::to_string(threads);
  const pid_t pid = fork();
  if (pid == 0)
    exec_server(prog.c_str(), config.c_str(), pidfile.c_str(), thread_count.c_str(), log_fd);
  close(log_fd);
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  pid_ = pid;

  // Listening is looked up rather than tried with a connection: a
  // connection makes the server open the device and close it again, and
  // for a moment after that it refuses the next client.
  const auto end = Clock::now() + kStartLimit;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return "ser2net ended at start (status " + std::to_string(status) + "): " + log();
    }
    bool all = true;
    for (int p : ports_) all = all && listening(p);
    if (all) break;
    if (Clock::now() >= end) {
      stop();
      return "ser2net did not open its accepters in time: " + log();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // With -n the server stays the process we started. Its accepters may
  // listen before it has written its pid file, so on a busy machine the
  // file may not be there yet (or not whole): it is read again until the
  // same limit.
  for (;;) {
    std::ifstream pf(pidfile);
    long written = 0;
    if (pf >> written && written == pid_) break;
    if (Clock::now() >= end) {
      stop();
      return "the pid file does not name the server we started: " + log();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

void Ser2net::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto end = Clock::now() + kStopLimit;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() >= end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

std::string Ser2net::rfc2217(std::size_t i, const std::string& query) const {
  return "rfc2217://127.0.0.1:" + std::to_string(telnet_port(i)) + query;
}

std::string Ser2net::socket(std::size_t i, const std::string& query) const {
  return "socket://127.0.0.1:" + std::to_string(raw_port(i)) + query;
}

std::string Ser2net::log() const {
  std::ifstream f(dir_ + "/ser2net.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

double Ser2net::cpu_seconds() const {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Fields after the command name (in parentheses, which may hold spaces):
  // state is field 3, utime and stime fields 14 and 15.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

namespace {

template <typename Open>
int retry(Open open, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    const int h = open();
    if (h >= 0 || Clock::now() >= end) return h;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int open_device(const std::string& url, int baud, std::chrono::milliseconds limit) {
  return retry([&] { return rf_open_device(url.c_str(), baud); }, limit);
}

int init_device(const std::string& url, int baud, std::chrono::milliseconds limit) {
  return retry([&] { return rf_init_device(url.c_str(), baud); }, limit);
}

int terminal_rate(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  termios t{};
  // The rates the readers use; any other is no answer here.
  int rate = 0;
  if (tcgetattr(fd, &t) == 0)
    rate = cfgetospeed(&t) == B9600 ? 9600 : cfgetospeed(&t) == B19200 ? 19200 : 0;
  close(fd);
  return rate;
}

}  // namespace velkar::nettest
