#include "frame/frame.h"

#include <cstring>

#include "api/velkar.h"
#include "port/port.h"

namespace velkar::frame {

std::uint8_t check_byte(const std::uint8_t* bytes, std::size_t n) {
  std::uint8_t x = 0;
  for (std::size_t i = 0; i < n; ++i) x = static_cast<std::uint8_t>(x ^ bytes[i]);
  return x;
}

std::size_t build_request(std::uint8_t code, const std::uint8_t* data, std::size_t n,
                          std::uint8_t* out) {
  out[0] = kStart;
  out[1] = static_cast<std::uint8_t>(n + 1);
  out[2] = code;
  if (n != 0) std::memcpy(out + 3, data, n);
  out[n + 3] = check_byte(out, n + 3);
  return n + 4;
}

namespace {

// The receiving end of one frame: takes bytes one at a time from a small
// buffer that is refilled with what the line already holds. Each refill
// asks for no more bytes than the frame is certain to take from there on,
// so nothing beyond the frame is ever taken off the line.
class LineReader {
 public:
  // `taken` (null: none) receives every byte taken, for the trace.
  LineReader(int handle, std::uint8_t* taken) : handle_(handle), taken_(taken) {}

  // The next byte into `dst`; false (and `dst` untouched) when none came
  // within the read time-out. `certain` (1 or more) is how many bytes from
  // this one on the frame will take whatever their values.
  bool next(std::uint8_t& dst, std::size_t certain) {
    if (pos_ == end_) {
      pos_ = 0;
      end_ = port::read_some(handle_, buf_, certain < sizeof buf_ ? certain : sizeof buf_);
      if (end_ == 0) return false;
    }
    dst = buf_[pos_++];
    if (taken_ != nullptr) taken_[count_] = dst;
    ++count_;
    return true;
  }

  std::size_t count() const { return count_; }

 private:
  int handle_;
  std::uint8_t* taken_;
  std::size_t count_ = 0;
  std::uint8_t buf_[kBodySize];
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// The shortest frame after a start byte: the length byte and one more.
constexpr std::size_t kAfterStart = 2;

// Up to kStartSearch bytes until one is kStart. A byte that does not come
// leaves `start` as it was, which is never kStart.
bool wait_frame_start(LineReader& in, std::uint8_t& start) {
  for (int i = 0; i < kStartSearch; ++i) {
    // From here the search takes at most kStartSearch - i more bytes, and a
    // start byte brings at least kAfterStart more.
    const std::size_t left = static_cast<std::size_t>(kStartSearch - i);
    in.next(start, left < kAfterStart + 1 ? left : kAfterStart + 1);
    if (start == kStart) return true;
  }
  return false;
}

}  // namespace

namespace {

// The most bytes one response takes off the line.
constexpr std::size_t kMaxTaken = kStartSearch + 1 + kBodySize;

Received receive(LineReader& in, Body& body, std::size_t& body_at) {
  std::uint8_t start = 0;
  std::uint8_t length = 0;
  const auto taken = [&in] { return static_cast<std::uint8_t>(in.count()); };
  if (!wait_frame_start(in, start)) return {false, false, 0, taken()};
  // A byte that never came leaves the fill (or 0 for the length) in its
  // place, and the bytes that did come can still XOR to the check byte: a
  // reader that answers A7 12 00 B5 and then nothing would pass with a
  // body of zeros. So every byte must have come for the frame to pass.
  bool complete = in.next(length, kAfterStart);
  body_at = in.count();
  const std::size_t l = length;
  // Body and check byte: l + 1 bytes, each waited for whatever the earlier
  // ones brought, but never past the buffer.
  const std::size_t reads = l + 1 <= kBodySize ? l + 1 : kBodySize;
  for (std::size_t i = 0; i < reads; ++i) complete = in.next(body.bytes[i], reads - i) && complete;
  if (l >= kBodySize || !complete) return {true, false, length, taken()};
  const std::uint8_t x = static_cast<std::uint8_t>(kStart ^ length ^ check_byte(body.bytes, l));
  return {true, x == body.bytes[l], length, taken()};
}

}  // namespace

Received read_response(int handle, Body& body, std::uint64_t secret) {
  if (!trace::on()) {
    LineReader in(handle, nullptr);
    std::size_t body_at = 0;
    return receive(in, body, body_at);
  }
  std::uint8_t taken[kMaxTaken];
  LineReader in(handle, taken);
  std::size_t body_at = kMaxTaken;  // no body: nothing is a key byte
  const Received r = receive(in, body, body_at);
  trace::received(handle, taken, in.count(), body_at, secret);
  return r;
}

namespace {

// The bytes of a frame that went out, in order, for the trace: a byte that
// was lost is left out, and the key bytes' positions close up with it.
struct Written {
  std::uint8_t bytes[kMaxRequest];
  std::size_t n = 0;
  std::uint32_t secret = 0;

  void add(const std::uint8_t* src, std::size_t from, std::size_t count, std::uint32_t all_secret) {
    for (std::size_t i = from; i < from + count && n < kMaxRequest; ++i) {
      if (i < 32 && (all_secret >> i & 1) != 0) secret |= std::uint32_t{1} << n;
      bytes[n++] = src[i];
    }
  }
};

}  // namespace

bool write_frame(int handle, const std::uint8_t* bytes, std::size_t n, bool stop_at_failure,
                 std::uint32_t secret) {
  Written traced;
  Written* out = trace::on() ? &traced : nullptr;
  bool all = true;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t w = port::write_bytes(handle, bytes + i, n - i);
    if (out != nullptr) out->add(bytes, i, w, secret);
    i += w;
    if (i == n) break;
    all = false;
    if (stop_at_failure) break;
    ++i;  // that byte is lost; the rest still go out
  }
  if (out != nullptr) trace::sent(handle, out->bytes, out->n, out->secret);
  return all;
}

int run_command(int handle, std::uint8_t code, const std::uint8_t* data, std::size_t n,
                bool args_ok, const Options& options, Body& body, std::size_t needed,
                const trace::Secret& secret, std::size_t* taken) {
  std::memset(body.bytes, options.fill, sizeof body.bytes);

  port::purge_port(handle);
  if (!args_ok) return RF_PARAM_ERROR;

  std::uint8_t request[kMaxRequest];
  const std::size_t size = build_request(code, data, n, request);
  if (options.pre_pause_ms != 0) port::pause_ms(options.pre_pause_ms);

  if (!write_frame(handle, request, size, options.write_check, secret.request) &&
      options.write_check) {
    return RF_WRITE_ERROR;
  }

  const Received r = read_response(handle, body, secret.body);
  if (taken != nullptr) *taken = r.taken;
  if (!r.started) return RF_NO_RESPONSE;
  // A length byte of 0 puts the check byte at position 0, where it is also
  // read as the status.
  if (r.check_ok && body.bytes[0] == 0 && r.length >= needed) return RF_OK;
  if (options.fail_pause_ms != 0) port::pause_ms(options.fail_pause_ms);
  return options.fail_code;
}

}  // namespace velkar::frame
