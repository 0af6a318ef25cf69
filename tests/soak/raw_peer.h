// A bare reader on a pseudo-terminal for tests and benchmarks that need to
// say exactly which bytes go back, and when: each complete request frame is
// handed to a responder, whose bytes are written at once. Unlike the
// simulator it has no card and no rules; it can cut a frame short and hang
// up in the middle of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkar::testing {

class RawPeer {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Clock = std::chrono::steady_clock;

  struct Reply {
    Bytes bytes;
    // Close the line this long after writing the bytes (-1: never). A pty
    // drops what is still unread when its line closes, so a hang-up in the
    // middle of a frame needs the reader to have taken the first part.
    int hang_up_after_ms = -1;
  };
  // Called on the peer's thread for each request frame, with the time its
  // first byte was seen.
  using Responder = std::function<Reply(const Bytes& request, Clock::time_point first_byte)>;

  RawPeer() = default;
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // Opens the pty pair (raw, no echo) and starts serving.
  bool start(Responder responder);
  void stop();
  std::string slave_path() const { return slave_; }
  // Writes bytes now, as if the reader sent them unasked.
  void send(const Bytes& bytes);
  // Closes the line: the device is gone.
  void hang_up();
  // When the last reply's bytes were written.
  Clock::time_point last_reply() const;

 private:
  void run();

  int master_ = -1;
  std::string slave_;
  Responder responder_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;  // guards master_ writes/close and last_reply_
  Clock::time_point last_reply_{};
};

// A frame around `body`: A7, its length, the body, the check byte.
std::vector<std::uint8_t> frame_around(const std::vector<std::uint8_t>& body);

// The number of descriptors this process holds open now.
int open_descriptors();

}  // namespace velkar::testing
