// The port layer: the library's only contact with the operating system's
// serial services. One backend is linked per build (POSIX termios, Win32, or
// the scripted in-memory port of the tests); nothing above this interface
// sees a descriptor, a HANDLE or an OS header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace velkar::port {

// The value no backend ever hands out as a handle.
constexpr int kInvalidHandle = -1;

// How long one byte may take: a read gives up after kReadTimeoutMs without a
// byte, a write after kWriteTimeoutMs.
constexpr unsigned kReadTimeoutMs = 200;
constexpr unsigned kWriteTimeoutMs = 1000;

// Why a device did not open.
enum class OpenError {
  kNone,
  kNoDevice,    // nothing by that name
  kPermission,  // this user may not open it
  kBusy,        // another program (or another handle of ours) holds it
  kNotSerial,   // a plain file, a directory, a FIFO, a device with no line
  kBadName,     // a device string of a form the library does not take
  kOther,       // anything else: a server that refused or cannot be reached
};

// Room for the words on a failure, terminator included.
constexpr std::size_t kDetailSize = 256;

// What an open that failed tells its caller: the reason and, where the
// system can tell, words for a person ("owned by group dialout: ...",
// "held by process 1234 (minicom)"), else "".
struct OpenFailure {
  OpenError reason = OpenError::kNone;
  char detail[kDetailSize] = {};
};

// Records a failure in `why` (when not null); `detail` may be null.
inline void fail_open(OpenFailure* why, OpenError reason, const char* detail = nullptr) {
  if (why == nullptr) return;
  why->reason = reason;
  std::snprintf(why->detail, sizeof why->detail, "%s", detail != nullptr ? detail : "");
}

// Opens serial port index `port` (0 is the first port) for exclusive use,
// sets the line to 8N1 at `baud` (a rate the platform or the driver cannot
// set leaves the rate as it was, unreported), gives the queue sizes and
// purges both queues.
// Returns the handle, or kInvalidHandle when the device cannot be opened:
// absent, already open, not a serial device, or a name that does not fit;
// `why` (when not null) then says which. Finding the reason costs nothing
// on an open that succeeds.
int open_port(int port, int baud, OpenFailure* why = nullptr);

// As open_port, for a device named by its path (POSIX) or name (Windows).
// `name` is zero-terminated and neither NULL nor empty.
int open_named(const char* name, int baud, OpenFailure* why = nullptr);

// Sets the per-byte time-outs (kReadTimeoutMs, kWriteTimeoutMs). Failures
// are not reported.
void set_timeouts(int handle);

// Changes only the line rate. Failures are not reported.
void set_line_rate(int handle, int rate);

// Discards the transmit queue, then the receive queue.
void purge_port(int handle);

// Reads what the line already holds, at most `max` bytes (1 or more), into
// `dst`. Waits at most kReadTimeoutMs for the first byte and never for a
// second: each byte still missing costs its caller one call and one
// time-out, as a read of one byte would. Returns how many bytes were stored
// (0: time-out, hang-up, error; `dst` is then left as it was). Callers ask
// for no more than they are certain to take, so what follows a frame stays
// in the receive queue.
std::size_t read_some(int handle, std::uint8_t* dst, std::size_t max);

// Writes `n` bytes in order, in as few requests as the line allows; each
// byte may wait at most kWriteTimeoutMs for room. Returns how many bytes
// were written before the first one that could not be (n when all were).
std::size_t write_bytes(int handle, const std::uint8_t* src, std::size_t n);

// Waits until what was written has left the port (the driver's queue and,
// where the driver can tell, the device's), at most about kWriteTimeoutMs
// for the queue. Failures are not reported.
void drain_port(int handle);

// Blocks the calling thread for `ms` milliseconds.
void pause_ms(std::uint32_t ms);

// Closes the handle; failures are not reported.
void close_port(int handle);

}  // namespace velkar::port
