/*
 * Plays a serial device in memory. The port functions at the end find the thread's ScriptedPort by
 * handle and reach its private state through Access. Written bytes collect in request_ until a
 * frame is complete; its answer then goes into rx_, which reads drain. Time is the counter now_,
 * moved only by read timeouts and pauses, and operations on the open port are logged with the time
 * they happened.
 */
#include "tests/support/scripted_port.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "api/velkar.h"
#include "port/backend.h"
#include "port/port.h"
#include "port/port_list.h"

namespace velkar::testing {

namespace {
// Not owned: the constructor sets it and the destructor clears it, so it is valid for the life of
// the port.
thread_local ScriptedPort* current = nullptr;
}

struct ScriptedPort::Access {
  static ScriptedPort* port(int handle) {
    // Null for a wrong handle or a closed port. The callers then do nothing, or report 0 bytes.
    return current != nullptr && current->open_ && handle == kHandle ? current : nullptr;
  }
  static int open(ScriptedPort* p, int baud, port::OpenFailure* why) {
    using port::OpenError;
    if (p == nullptr || !p->present_) {
      port::fail_open(why, OpenError::kNoDevice);
      return port::kInvalidHandle;
    }
    // Absence was tested first; here a reason set with fail_opens wins over kBusy, and only that
    // reason carries a detail text.
    if (p->open_error_ != OpenError::kNone || p->open_) {
      const bool set = p->open_error_ != OpenError::kNone;
      port::fail_open(why, set ? p->open_error_ : OpenError::kBusy,
                      set ? p->open_detail_.c_str() : nullptr);
      return port::kInvalidHandle;
    }
    p->open_ = true;
    p->rate_ = baud;
    p->record(Event::Open, baud);
    // Input preloaded before the open is dropped here, but queued replies stay.
    p->rx_.clear();
    p->request_.clear();
    return kHandle;
  }
  static int open_index_any(int baud, port::OpenFailure* why) { return open(current, baud, why); }
  static int open_index(int port, int baud, port::OpenFailure* why) {
    return open(current != nullptr && current->port_index_ == port ? current : nullptr, baud, why);
  }
  static int list(rf_port_info* out, int capacity) {
    if (current == nullptr) return 0;
    const auto& l = current->listing_;
    // Copies what fits but reports the full count: with three ports and a capacity of 2, two are
    // copied and 3 is returned.
    for (std::size_t i = 0; i < l.size() && static_cast<int>(i) < capacity; ++i) out[i] = l[i];
    return static_cast<int>(l.size());
  }
  static void set_rate(ScriptedPort* p, int rate) {
    p->rate_ = rate;
    p->record(Event::SetRate, rate);
  }
  static void purge(ScriptedPort* p) {
    p->rx_.clear();
    // A half-written request goes too, so the next byte written starts a new frame.
    p->request_.clear();
    p->record(Event::Purge, 0);
  }
  static std::size_t read(ScriptedPort* p, std::uint8_t* dst, std::size_t max) {
    ++p->read_requests_;
    if (p->rx_.empty()) {
      // The clock moves before the event is recorded, so a ReadTimeout carries the time at which
      // the wait ended.
      p->now_ += velkar::port::kReadTimeoutMs;
      p->record(Event::ReadTimeout, 0);
      return 0;
    }
    // With a chunk of 3 and 8 bytes waiting, requests for 8 return 3, 3 and 2.
    if (p->read_chunk_ != 0 && max > p->read_chunk_) max = p->read_chunk_;
    std::size_t n = 0;
    while (n < max && !p->rx_.empty()) {
      dst[n] = p->rx_.front();
      p->rx_.pop_front();
      p->record(Event::Read, dst[n]);
      ++n;
    }
    return n;
  }
  static std::size_t write(ScriptedPort* p, const std::uint8_t* src, std::size_t n) {
    ++p->write_requests_;
    const auto& failing = p->failing_writes_;
    for (std::size_t i = 0; i < n; ++i) {
      // The index runs over the life of the port and a failed byte uses one up, so a retry of that
      // byte has the next index and can succeed.
      const std::size_t index = p->bytes_written_++;
      if (std::find(failing.begin(), failing.end(), index) != failing.end()) {
        p->record(Event::WriteFailed, src[i]);
        // The failed byte never reaches on_written, so the frame being collected lacks it. The
        // result is the number of bytes that went out before it.
        return i;
      }
      p->record(Event::Write, src[i]);
      p->on_written(src[i]);
    }
    return n;
  }
  static void pause(std::uint32_t ms) {
    if (current == nullptr) return;
    // Recorded before the clock moves, so a Pause carries its starting time, unlike a ReadTimeout.
    // No open handle is needed.
    current->record(Event::Pause, static_cast<int>(ms));
    current->now_ += ms;
  }
  static void close(ScriptedPort* p) {
    p->open_ = false;
    p->record(Event::Close, 0);
  }
  static void record(ScriptedPort* p, Event::Kind kind) { p->record(kind, 0); }
};

ScriptedPort::ScriptedPort(int port_index) : port_index_(port_index) {
  // The destructor does not run for an object whose constructor throws, so the first port stays
  // current.
  if (current != nullptr) throw std::logic_error("one ScriptedPort per thread");
  current = this;
}

ScriptedPort::~ScriptedPort() { current = nullptr; }

int ScriptedPort::open(int baud) { return rf_open_device(kDevice, baud); }

void ScriptedPort::reply(Bytes bytes) { replies_.push_back(std::move(bytes)); }

void ScriptedPort::preload(const Bytes& bytes) {
  rx_.insert(rx_.end(), bytes.begin(), bytes.end());
}

void ScriptedPort::respond_with(Responder responder) {
  // Replies queued earlier are lost; those queued later wait unused while a responder is set.
  replies_.clear();
  responder_ = std::move(responder);
}

void ScriptedPort::fail_write(std::size_t index_from_now) {
  // Turned into an absolute index: after 5 byte attempts, an argument of 2 makes index 7 fail, the
  // third byte from now.
  failing_writes_.push_back(bytes_written_ + index_from_now);
}

rf_port_info ScriptedPort::listed(const std::string& device, int vid, int pid,
                                  const std::string& serial) {
  rf_port_info p{};
  std::snprintf(p.device, sizeof p.device, "%s", device.c_str());
  // A negative vid means the port has no USB identity. Names too long for their fields are cut by
  // snprintf.
  p.kind = vid >= 0 ? RF_PORT_USB : RF_PORT_UNKNOWN;
  p.vid = vid;
  p.pid = pid;
  std::snprintf(p.serial_number, sizeof p.serial_number, "%s", serial.c_str());
  return p;
}

Bytes ScriptedPort::written() const {
  Bytes out;
  for (const Event& e : events_)
    if (e.kind == Event::Write) out.push_back(static_cast<std::uint8_t>(e.value));
  return out;
}

std::vector<std::uint32_t> ScriptedPort::pauses() const {
  std::vector<std::uint32_t> out;
  for (const Event& e : events_)
    if (e.kind == Event::Pause) out.push_back(static_cast<std::uint32_t>(e.value));
  return out;
}

std::size_t ScriptedPort::count(Event::Kind kind) const {
  return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(),
                                                [kind](const Event& e) { return e.kind == kind; }));
}

void ScriptedPort::on_written(std::uint8_t byte) {
  request_.push_back(byte);
  // A frame is the start byte, the length L, L body bytes and the check byte, so L + 3 in all: A7
  // 02 01 00 A4 is complete at 5. The size test comes first because request_[1] needs two bytes.
  // Neither the start byte nor the check byte is verified.
  if (request_.size() < 2 || request_.size() < static_cast<std::size_t>(request_[1]) + 3u) return;
  Bytes answer;
  if (responder_) {
    answer = responder_(request_, rate_);
  } else if (!replies_.empty()) {
    answer = std::move(replies_.front());
    replies_.pop_front();
  }
  // An empty answer adds nothing, so with no other input waiting the next read times out.
  rx_.insert(rx_.end(), answer.begin(), answer.end());
  request_.clear();
}

Bytes bytes(const std::string& hex) {
  Bytes out;
  std::size_t i = 0;
  while (i < hex.size()) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    // Takes two characters at a time, so each byte needs both digits: "A70" gives A7 and 00.
    out.push_back(static_cast<std::uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    i += 2;
  }
  return out;
}

Bytes response(const Bytes& body) {
  Bytes out{0xA7, static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  std::uint8_t x = 0;
  // The check byte is the XOR of all bytes before it: for the body 00 00, A7 ^ 02 = A5. The length
  // is one byte, so a body must not exceed 255.
  for (std::uint8_t b : out) x = static_cast<std::uint8_t>(x ^ b);
  out.push_back(x);
  return out;
}

Bytes ok_response(const Bytes& payload) {
  // These two bytes put the payload at body position 2: a payload of 08 gives A7 03 00 00 08 AC.
  Bytes body{0x00, 0x00};
  body.insert(body.end(), payload.begin(), payload.end());
  return response(body);
}

}  // namespace velkar::testing

// The port operations of the test build: the scripted port is its one kind.
namespace velkar::port {

namespace {

using testing::Event;
using testing::ScriptedPort;
using Access = ScriptedPort::Access;

int open_index(int port, int baud, OpenFailure* why) { return Access::open_index(port, baud, why); }

int open_named(const char* name, int baud, OpenFailure* why) {
  if (std::strcmp(name, ScriptedPort::kDevice) == 0) return Access::open_index_any(baud, why);
  fail_open(why, OpenError::kNoDevice);
  return kInvalidHandle;
}

void set_timeouts(int handle) {
  if (ScriptedPort* p = Access::port(handle)) Access::record(p, Event::SetTimeouts);
}

void set_line_rate(int handle, int rate) {
  if (ScriptedPort* p = Access::port(handle)) Access::set_rate(p, rate);
}

void purge(int handle) {
  if (ScriptedPort* p = Access::port(handle)) Access::purge(p);
}

std::size_t read_some(int handle, std::uint8_t* dst, std::size_t max) {
  ScriptedPort* p = Access::port(handle);
  return p != nullptr ? Access::read(p, dst, max) : 0;
}

std::size_t write_bytes(int handle, const std::uint8_t* src, std::size_t n) {
  ScriptedPort* p = Access::port(handle);
  return p != nullptr ? Access::write(p, src, n) : 0;
}

void drain(int handle) {
  if (ScriptedPort* p = Access::port(handle)) Access::record(p, Event::Drain);
}

void close(int handle) {
  if (ScriptedPort* p = Access::port(handle)) Access::close(p);
}

// Filled by position, so the order must follow the members of Backend.
const Backend kScripted = {nullptr, nullptr,   open_named,  open_index, set_timeouts, set_line_rate,
                           purge,   read_some, write_bytes, drain,      close};

}  // namespace

const Backend* const kBackends[] = {&kScripted};
// Must equal the number of entries in kBackends.
const std::size_t kBackendCount = 1;

void pause_ms(std::uint32_t ms) { Access::pause(ms); }

// The test build's system ports: the thread's ScriptedPort's listing.
int list_ports(rf_port_info* out, int capacity) { return Access::list(out, capacity); }

}  // namespace velkar::port
