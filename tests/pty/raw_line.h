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

  // What a request brings back: waits up to `first_ms` for the first byte
  // (generous, for a busy machine), then takes everything until the line
  // has been quiet for `quiet_ms`.
  std::vector<std::uint8_t> receive(int quiet_ms = 150, int first_ms = 5000) {
    std::vector<std::uint8_t> got;
    const auto end = after(first_ms + 10000);
    if (!read_once(got, after(first_ms))) return got;
    while (Clock::now() < end && read_once(got, after(quiet_ms))) {
    }
    return got;
  }

  // Everything that arrives within `ms`: for checks that nothing comes.
  // Such a check proves most after the reader has been seen to take the
  // request in (a counter, a trace line), so that a late answer cannot
  // slip past it.
  std::vector<std::uint8_t> within(int ms) {
    std::vector<std::uint8_t> got;
    const auto end = after(ms);
    while (read_once(got, end)) {
    }
    return got;
  }

  // Reads until `n` bytes came or `timeout_ms` passed.
  std::vector<std::uint8_t> receive_n(std::size_t n, int timeout_ms = 5000) {
    std::vector<std::uint8_t> got;
    const auto end = after(timeout_ms);
    while (got.size() < n && read_once(got, end, n - got.size())) {
    }
    return got;
  }

 private:
  using Clock = std::chrono::steady_clock;

  static Clock::time_point after(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

  // One read of at most `max` bytes, appended to `got`, once some came
  // before `deadline`; false when none did.
  bool read_once(std::vector<std::uint8_t>& got, Clock::time_point deadline,
                 std::size_t max = 256) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0 || (p.revents & POLLIN) == 0) return false;
    std::uint8_t buf[256];
    const ssize_t r = read(fd_, buf, std::min(sizeof buf, max));
    if (r <= 0) return false;
    got.insert(got.end(), buf, buf + r);
    return true;
  }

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
