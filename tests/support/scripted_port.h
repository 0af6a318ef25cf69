// A scripted in-memory port behind the port interface, with a virtual clock.
// Tests queue the reader's replies, then call the library's exported
// functions and assert the exact bytes written, the pauses and the time
// spent, without a device and without sleeping.
//
// One ScriptedPort may exist per thread; it serves the device name kDevice
// (rf_open_device, rf_init_device) and the port index given to it (rf_open,
// rf_init). Any other name is no device. The system's port listing of the
// test build is the one set with set_listing (empty by default).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "api/velkar.h"
#include "port/port.h"

namespace velkar::testing {

using Bytes = std::vector<std::uint8_t>;

struct Event {
  enum Kind {
    Open,
    SetTimeouts,
    SetRate,
    Purge,
    Write,
    WriteFailed,
    Read,
    ReadTimeout,
    Drain,
    Pause,
    Close
  };
  Kind kind;
  int value;           // byte, rate, or milliseconds
  std::int64_t at_ms;  // virtual time when it happened
};

class ScriptedPort {
 public:
  static constexpr const char* kDevice = "scripted";
  static constexpr int kHandle = 7;

  // Receives every complete request frame written and the line rate in
  // force; returns the bytes the reader sends back (possibly none).
  using Responder = std::function<Bytes(const Bytes& request, int rate)>;

  explicit ScriptedPort(int port_index = 0);
  ~ScriptedPort();
  ScriptedPort(const ScriptedPort&) = delete;
  ScriptedPort& operator=(const ScriptedPort&) = delete;

  // Opens the scripted device with rf_open_device and returns the handle.
  int open(int baud = 9600);

  // Queues one reply, sent when the next complete request has been written.
  void reply(Bytes bytes);
  // Puts bytes into the receive queue now (as if they had arrived unasked).
  void preload(const Bytes& bytes);
  // Replaces the reply queue with a function of each request.
  void respond_with(Responder responder);
  // Makes the byte written with this index (0 = the next one) fail: it is
  // not written, and the write request it is part of ends there.
  void fail_write(std::size_t index_from_now);
  // The most bytes one read request hands over (0: all that wait), to
  // play a line that delivers a frame in pieces.
  void set_read_chunk(std::size_t bytes) { read_chunk_ = bytes; }
  // A device that is absent or held by somebody else cannot be opened.
  void set_present(bool present) { present_ = present; }
  // Makes the opens that follow fail with `reason` (kNone: they open).
  void fail_opens(port::OpenError reason, const std::string& detail = "") {
    open_error_ = reason;
    open_detail_ = detail;
  }
  // What the port listing shows from now on, in this order.
  void set_listing(std::vector<rf_port_info> ports) { listing_ = std::move(ports); }
  // A listed port with only its device name and, for USB, its identity.
  static rf_port_info listed(const std::string& device, int vid = -1, int pid = -1,
                             const std::string& serial = "");

  const std::vector<Event>& events() const { return events_; }
  Bytes written() const;  // every byte written, in order
  std::vector<std::uint32_t> pauses() const;
  std::size_t count(Event::Kind kind) const;
  std::int64_t now_ms() const { return now_; }
  int rate() const { return rate_; }
  bool is_open() const { return open_; }
  std::size_t pending_input() const { return rx_.size(); }
  // Port requests made, as against bytes moved (the events count bytes).
  std::size_t read_requests() const { return read_requests_; }
  std::size_t write_requests() const { return write_requests_; }
  void clear_log() { events_.clear(); }

  // The backend's side: called by the port operations of the test build.
  struct Access;

 private:
  friend struct Access;
  void record(Event::Kind kind, int value) { events_.push_back({kind, value, now_}); }
  void on_written(std::uint8_t byte);

  int port_index_;
  bool present_ = true;
  port::OpenError open_error_ = port::OpenError::kNone;
  std::string open_detail_;
  std::vector<rf_port_info> listing_;
  bool open_ = false;
  int rate_ = 0;
  std::int64_t now_ = 0;
  std::size_t bytes_written_ = 0;  // byte attempts, failed ones included
  std::size_t read_chunk_ = 0;
  std::size_t read_requests_ = 0;
  std::size_t write_requests_ = 0;
  std::vector<std::size_t> failing_writes_;
  std::deque<std::uint8_t> rx_;
  Bytes request_;  // bytes written since the last purge or complete request
  std::deque<Bytes> replies_;
  Responder responder_;
  std::vector<Event> events_;
};

// Parses "A7 02 01 00 A4" into bytes.
Bytes bytes(const std::string& hex);
// A response frame around `body`: A7, L, body, check byte.
Bytes response(const Bytes& body);
// A response frame with status 0, a zero second byte and `payload`.
Bytes ok_response(const Bytes& payload = {});

}  // namespace velkar::testing
