// The frame trace: the one piece of process-wide mutable state the library
// has. The frame layer reports every request it writes and every response
// it reads here; whatever is installed (a caller's hook through
// rf_set_trace, or the trace VELKAR_TRACE asks for) sees the bytes.
//
// When nothing traces, `on()` is a single atomic load that reads null, and
// the frame layer does nothing else for the trace.
//
// The trace that VELKAR_TRACE turns on writes one line per frame and one
// per note:
//
//   velkar-trace <seconds>.<nanoseconds> <handle> sent|received [XX XX ...]
//   velkar-trace <seconds>.<nanoseconds> <handle> note <text>
//
// the time is rf_time_ns's clock (9 digits after the point), the bytes in
// upper-case hex separated by single spaces; a "received" line without
// bytes is a response of which nothing came.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "api/velkar.h"

namespace velkar::trace {

// Which bytes of a frame are key bytes, shown as 0x00 unless the trace
// shows keys; the check byte of a frame that has any is shown as 0x00 too
// (it is their XOR with the rest). Bit i of `request` is byte i of the
// request frame (start byte at 0); bit i of `body` is body position i of
// the response (status at 0), wherever noise put the start byte.
struct Secret {
  std::uint32_t request = 0;
  std::uint64_t body = 0;
};

struct Slot;
// The trace in force; null when nothing traces.
extern std::atomic<Slot*> g_current;

inline bool on() { return g_current.load(std::memory_order_acquire) != nullptr; }

// Reports a request frame: the `n` bytes that were written.
void sent(int handle, const std::uint8_t* bytes, std::size_t n, std::uint32_t secret);
// Reports a response: the `n` bytes taken from the line, of which the body
// starts at `body_at` (n or more when no body came).
void received(int handle, const std::uint8_t* bytes, std::size_t n, std::size_t body_at,
              std::uint64_t secret);

// Reports a decision: `text` (zero-terminated, at most kMaxNote bytes
// shown) says what was decided on `handle`, and never holds key bytes. Only
// hooks installed with RF_TRACE_NOTES, and VELKAR_TRACE, see notes.
constexpr std::size_t kMaxNote = 80;
void note(int handle, const char* text);

// rf_set_trace.
int install(rf_trace_hook hook, void* context, int flags);

// rf_time_ns's clock.
rf_time_ns now_ns();

}  // namespace velkar::trace
