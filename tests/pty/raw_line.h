// The program's end of a simulator's line without the library: raw bytes
// on the slave, for tests that need to send what the library never would.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velkar::simtest {

class RawLine {
 public:
  RawLine(const std::string& path, int baud) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    tcsetattr(fd_, TCSANOW, &t);
    set_rate(baud);
  }
  ~RawLine() {
    if (fd_ >= 0) close(fd_);
  }
  RawLine(const RawLine&) = delete;
  RawLine& operator=(const RawLine&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void set_rate(int baud) {
    termios t{};
    tcgetattr(fd_, &t);
    const speed_t s = baud == 19200 ? B19200 : baud == 115200 ? B115200 : B9600;
    cfsetispeed(&t, s);
    cfsetospeed(&t, s);
    tcsetattr(fd_, TCSANOW, &t);
  }

  bool send(const std::vector<std::uint8_t>& bytes) {
    return write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // Everything that arrives until the line has been quiet for `quiet_ms`
  // (or `total_ms` have passed).
  std::vector<std::uint8_t> receive(int quiet_ms = 150, int total_ms = 3000) {
    std::vector<std::uint8_t> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(total_ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, quiet_ms) <= 0 || (p.revents & POLLIN) == 0) break;
      std::uint8_t buf[256];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }

  // Reads until `n` bytes came or `timeout_ms` passed.
  std::vector<std::uint8_t> receive_n(std::size_t n, int timeout_ms = 1000) {
    std::vector<std::uint8_t> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0 || (p.revents & POLLIN) == 0) break;
      std::uint8_t buf[256];
      const ssize_t r = read(fd_, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.insert(got.end(), buf, buf + r);
    }
    return got;
  }

 private:
  int fd_ = -1;
};

// Splits a byte stream into response frames (A7 L body check); bytes that
// do not form one are counted in `stray`.
inline std::vector<std::vector<std::uint8_t>> frames_in(const std::vector<std::uint8_t>& s,
                                                        std::size_t* stray = nullptr) {
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t i = 0, junk = 0;
  while (i < s.size()) {
    if (s[i] != 0xA7 || i + 1 >= s.size() || i + s[i + 1] + 3u > s.size()) {
      ++junk;
      ++i;
      continue;
    }
    const std::size_t n = s[i + 1] + 3u;
    out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(i),
                     s.begin() + static_cast<std::ptrdiff_t>(i + n));
    i += n;
  }
  if (stray != nullptr) *stray = junk;
  return out;
}

}  // namespace velkar::simtest
