// The frame protocol and the command transaction.
//
// Request:  A7 len code data... check      (len = 1 + number of data bytes)
// Response: A7 L  status x payload... check (L = number of body bytes)
// The check byte is the XOR of every byte before it, start byte included.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/trace.h"
#include "frame/wire.h"

namespace velkar::frame {

struct Body {
  std::uint8_t bytes[kBodySize];
};

// XOR of `n` bytes.
std::uint8_t check_byte(const std::uint8_t* bytes, std::size_t n);

// Builds the request frame for `code` and `n` (at most kMaxData) data bytes
// into `out` (room for kMaxRequest bytes). Returns the frame's length, n + 4.
std::size_t build_request(std::uint8_t code, const std::uint8_t* data, std::size_t n,
                          std::uint8_t* out);

struct Received {
  bool started;         // a start byte was found
  bool check_ok;        // every byte came and the check byte matched
                        // (false for L > 39)
  std::uint8_t length;  // the length byte L (0 when none came)
  std::uint8_t taken;   // bytes taken off the line, the search's included
};

// Receives one frame: up to kStartSearch bytes until the start byte, the
// length byte, then L + 1 bytes (body and check byte) into `body`. A length
// byte above kBodySize - 1 is read no further than the body holds and the
// frame fails, as does a frame of which any byte did not come within its
// read time-out (the reads after it are still made). Bytes are counted, not reads: however the line
// delivers them, exactly the bytes a byte-at-a-time reader would take are taken, and what follows
// the frame stays in the receive queue. Neither purges nor writes nor pauses. Every byte taken is
// reported to the trace, with the body positions in `secret` as key bytes.
Received read_response(int handle, Body& body, std::uint64_t secret = 0);

// Writes a frame. With `stop_at_failure`, the first byte not written ends
// it; without, every byte is attempted and a byte not written is skipped.
// Returns whether every byte was written. The bytes written are reported to
// the trace, with the frame bytes in `secret` as key bytes.
bool write_frame(int handle, const std::uint8_t* bytes, std::size_t n, bool stop_at_failure,
                 std::uint32_t secret = 0);

// What distinguishes one command's transaction from another's.
struct Options {
  std::uint8_t pre_pause_ms;    // 0 or 10: pause after building, before writing
  std::uint16_t fail_pause_ms;  // 0 or 1000: pause before returning fail_code
  std::int8_t fail_code;        // RF_FAIL or RF_READ_ERROR
  bool write_check;             // the first byte not written ends the command
  std::uint8_t fill;            // what the body holds before the read
};

// One exchange: purge, then RF_PARAM_ERROR if !args_ok, build and write the
// request, read the response, validate check byte and status. A response
// whose length byte says it is shorter than `needed` body bytes fails too:
// its payload cannot be what the command copies out, and a length byte hit
// by noise can still pass a one-byte check. On RF_OK the body holds the
// response for the caller to copy from. `secret` says which bytes the trace
// shows as key bytes (data byte i is request frame byte i + 3).
// `taken` (when not null) receives how many bytes the response took off
// the line: RF_NO_RESPONSE after a silent line and after five bytes that
// were no start byte are otherwise the same.
int run_command(int handle, std::uint8_t code, const std::uint8_t* data, std::size_t n,
                bool args_ok, const Options& options, Body& body, std::size_t needed = 0,
                const trace::Secret& secret = {}, std::size_t* taken = nullptr);

}  // namespace velkar::frame
