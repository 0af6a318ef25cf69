/*
 * Serves one end of a pseudo-terminal from a background thread. The thread polls the master side,
 * collects bytes into a request frame, hands each complete frame to the responder and writes back
 * what it returns. The mutex covers writes, the close and the time of the last write, while the
 * thread copies the descriptor under it and polls without it. A descriptor of -1 means the line is
 * closed and ends the thread. Two helpers build frames and count open descriptors.
 */
#include "tests/soak/raw_peer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "sim/pty_master.h"

namespace velkar::testing {

RawPeer::~RawPeer() { stop(); }

bool RawPeer::start(Responder responder) {
  master_ = velkar::sim::open_pty_master(slave_);
  if (master_ < 0) return false;
  responder_ = std::move(responder);
  thread_ = std::thread([this] { run(); });
  return true;
}

void RawPeer::stop() {
  stopping_ = true;
  // Join before closing: the thread polls and reads its own copy of the descriptor without the
  // lock, so the number must stay open until it has ended.
  if (thread_.joinable()) thread_.join();
  hang_up();
}

void RawPeer::hang_up() {
  std::lock_guard<std::mutex> lock(mu_);
  if (master_ >= 0) close(master_);
  master_ = -1;
}

void RawPeer::send(const Bytes& bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (master_ < 0) return;
  // A pty slave may have echo switched back on by whoever opened it last;
  // a serial line never echoes.
  termios t{};
  if (tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0) {
    cfmakeraw(&t);
    tcsetattr(master_, TCSANOW, &t);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = write(master_, bytes.data() + done, bytes.size() - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      break;
    }
  }
  last_reply_ = Clock::now();
}

RawPeer::Clock::time_point RawPeer::last_reply() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_reply_;
}

void RawPeer::run() {
  Bytes frame;
  Clock::time_point first{};
  while (!stopping_) {
    int fd;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fd = master_;
    }
    if (fd < 0) return;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, 10);
    if (r <= 0) continue;
    if ((p.revents & POLLIN) == 0) {
      // Nobody holds the slave open: look again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    std::uint8_t buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    const Clock::time_point now = Clock::now();
    for (ssize_t i = 0; i < n; ++i) {
      if (frame.empty() && buf[i] != 0xA7) continue;
      if (frame.empty()) first = now;
      frame.push_back(buf[i]);
      // The length byte counts the body only; start, length and check byte add 3. A body of 4
      // bytes makes a frame of 7.
      if (frame.size() >= 2 && frame.size() == frame[1] + 3u) {
        const Reply reply = responder_(frame, first);
        frame.clear();
        send(reply.bytes);
        if (reply.hang_up_after_ms >= 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(reply.hang_up_after_ms));
          hang_up();
          return;
        }
      }
    }
  }
}

// The check byte is the XOR of all bytes before it: body 00 02 04 00 gives A7 04 00 02 04 00 and
// then A5. The length is one byte, so a body may have at most 255.
std::vector<std::uint8_t> frame_around(const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out;
  out.push_back(0xA7);
  out.push_back(static_cast<std::uint8_t>(body.size()));
  for (std::uint8_t b : body) out.push_back(b);
  std::uint8_t x = 0;
  for (std::uint8_t b : out) x = static_cast<std::uint8_t>(x ^ b);
  out.push_back(x);
  return out;
}

int open_descriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

}  // namespace velkar::testing
