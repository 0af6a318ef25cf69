/*
 * Polls a listening socket on one thread, hands each accepted connection to the derived class's
 * serve(), and splits received bytes into Telnet events and request frames. listen_and_serve()
 * sets telnet_ and port_ before the thread exists, so serve() and url() read them without a lock.
 * stop() raises the flag, joins, and only then closes the listener run() was polling.
 */
#include "tests/net/loopback.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velkar::nettest {

namespace {

constexpr std::uint8_t kIac = 255, kSb = 250, kSe = 240, kWill = 251, kComPort = 44;
constexpr std::uint8_t kStart = 0xA7;

}  // namespace

bool LoopbackServer::listen_and_serve(bool telnet, int accept_flags) {
  telnet_ = telnet;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in `a` is still zero, so bind lets the system choose one and getsockname reads it
  // back.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener_, 4) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(listener_);
    listener_ = -1;
    return false;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this, accept_flags] { run(accept_flags); });
  return true;
}

void LoopbackServer::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
}

std::string LoopbackServer::url(const std::string& query) const {
  return std::string(telnet_ ? "rfc2217" : "socket") + "://127.0.0.1:" + std::to_string(port_) +
         query;
}

void LoopbackServer::run(int accept_flags) {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The 20 ms limit lets an idle loop notice stopping_.
    if (poll(&p, 1, 20) <= 0) continue;
    const int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | accept_flags);
    if (conn < 0) continue;
    const int one = 1;
    setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    serve(conn);
    close(conn);
  }
}

bool ClientStream::feed(const std::uint8_t* bytes, std::size_t n, const Handler& handle) {
  in_.insert(in_.end(), bytes, bytes + n);
  std::size_t i = 0;
  bool going = true;
  while (going && i < in_.size()) {
    const std::uint8_t b = in_[i];
    if (telnet_ && b == kIac) {
      // An incomplete command stays in in_ until the next feed() brings the rest.
      if (i + 1 >= in_.size()) break;
      const std::uint8_t cmd = in_[i + 1];
      if (cmd == kIac) {
        frame_.push_back(kIac);
        i += 2;
        continue;
      }
      if (cmd >= kWill && cmd <= 254) {
        if (i + 2 >= in_.size()) break;
        if (cmd == kWill && in_[i + 2] == kComPort) going = handle(Event::kComPort, {});
        i += 3;
        continue;
      }
      if (cmd == kSb) {
        std::size_t j = i + 2;
        // Stepping over an IAC and its partner together keeps an escaped 255 followed by 240 from
        // passing as the end: 255 255 240 does not stop the scan.
        while (j + 1 < in_.size() && !(in_[j] == kIac && in_[j + 1] == kSe))
          j += in_[j] == kIac ? 2 : 1;
        if (j + 1 >= in_.size()) break;
        const Bytes sub(in_.begin() + static_cast<long>(i), in_.begin() + static_cast<long>(j + 2));
        if (sub.size() >= 4 && sub[2] == kComPort) going = handle(Event::kPortCommand, sub);
        i = j + 2;
        continue;
      }
      i += 2;
      continue;
    }
    frame_.push_back(b);
    ++i;
    // Drop what precedes a start byte; a frame is whole at len + 3 bytes.
    if (frame_.front() != kStart) {
      frame_.clear();
      continue;
    }
    // With a length byte of 2 the frame is whole at 5 bytes: start, length, two counted bytes and
    // check.
    if (frame_.size() >= 2 && frame_.size() == static_cast<std::size_t>(frame_[1]) + 3) {
      const Bytes frame = frame_;
      // Cleared before the handler runs, so collecting starts afresh even if it stops the feed.
      frame_.clear();
      going = handle(Event::kFrame, frame);
    }
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<long>(i));
  return going;
}

}  // namespace velkar::nettest
