// Debian's ser2net in front of simulated readers, for the tests of the
// network ports: each pseudo-terminal gets a Telnet accepter with the COM
// port option (rfc2217://) and a raw TCP accepter (socket://), on
// 127.0.0.1 only, on ports picked free. The configuration is written to a
// folder of the test's own; the server is stopped by its own process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velkar::nettest {

// A device for ser2net to serve: its path and the rate the raw accepter
// (and the Telnet accepter, until the client sets its own) runs it at.
struct Device {
  std::string path;
  int rate = 9600;
};

class Ser2net {
 public:
  Ser2net() = default;
  ~Ser2net();
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  // The installed program, or empty when there is none.
  static std::string program();

  // Starts the server for `devices` with `threads` threads of its own
  // (its default is one) and waits (bounded) until every accepter
  // listens. Returns empty on success, else what went wrong (with the
  // server's output).
  std::string start(const std::vector<Device>& devices, int threads = 1);
  // Ends the server (SIGTERM to its pid, SIGKILL if it lingers) and waits
  // for it. Idempotent.
  void stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  int telnet_port(std::size_t i) const { return ports_[2 * i]; }
  int raw_port(std::size_t i) const { return ports_[2 * i + 1]; }
  // "rfc2217://127.0.0.1:PORT" and "socket://127.0.0.1:PORT", `query`
  // appended as it is (e.g. "?timeout=600").
  std::string rfc2217(std::size_t i, const std::string& query = "") const;
  std::string socket(std::size_t i, const std::string& query = "") const;
  // What the server wrote on its stdout and stderr so far.
  std::string log() const;
  // The processor time the server has used so far, user and system.
  double cpu_seconds() const;

 private:
  std::string dir_;
  std::vector<int> ports_;
  pid_t pid_ = -1;
};

// `n` TCP ports on 127.0.0.1 that nobody listens on now, all different.
std::vector<int> free_ports(std::size_t n);

// Whether a socket listens on 127.0.0.1:`port` (from /proc/net/tcp).
bool listening(int port);

// rf_open_device / rf_init_device through rfc2217://, retried while the
// server refuses the port (it does so for a moment after the last client
// left, while it closes the device), at most `limit`. Returns the handle
// or the last result.
int open_device(const std::string& url, int baud,
                std::chrono::milliseconds limit = std::chrono::seconds(5));
int init_device(const std::string& url, int baud,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// The line rate a terminal is set to now, 9600 or 19200, read through a
// descriptor of our own (0 for any other rate, or when it cannot be read).
int terminal_rate(const std::string& path);

double seconds_since(std::chrono::steady_clock::time_point t0);

// The processor time this process has used so far, user and system.
double own_cpu_seconds();

}  // namespace velkar::nettest
