// The port layer: the library's only contact with the operating system's
// serial services. One backend is linked per build (POSIX termios, Win32, or
// the scripted in-memory port of the tests); nothing above this interface
// sees a descriptor, a HANDLE or an OS header.
#pragma once

#include <cstdint>

namespace velkar::port {

// The value no backend ever hands out as a handle.
constexpr int kInvalidHandle = -1;

// How long one byte may take: a read gives up after kReadTimeoutMs without a
// byte, a write after kWriteTimeoutMs.
constexpr unsigned kReadTimeoutMs = 200;
constexpr unsigned kWriteTimeoutMs = 1000;

// Opens serial port index `port` (0 is the first port) for exclusive use,
// sets the line to 8N1 at `baud` (a rate the driver refuses leaves the rate
// as it was, unreported), gives the queue sizes and purges both queues.
// Returns the handle, or kInvalidHandle when the device cannot be opened:
// absent, already open, not a serial device, or a name that does not fit.
int open_port(int port, int baud);

// As open_port, for a device named by its path (POSIX) or name (Windows).
// `name` is zero-terminated and neither NULL nor empty.
int open_named(const char* name, int baud);

// Sets the per-byte time-outs (kReadTimeoutMs, kWriteTimeoutMs). Failures
// are not reported.
void set_timeouts(int handle);

// Changes only the line rate. Failures are not reported.
void set_line_rate(int handle, int rate);

// Discards the transmit queue, then the receive queue.
void purge_port(int handle);

// Reads one byte into *dst, waiting at most kReadTimeoutMs. Returns 1 when a
// byte was stored, 0 otherwise (time-out, hang-up, error); with 0, *dst is
// left as it was. Never blocks past its time-out.
int read_byte(int handle, std::uint8_t* dst);

// Writes the low 8 bits of `value`, waiting at most kWriteTimeoutMs. Returns
// 1 when the byte was written, 0 otherwise.
int write_byte(int handle, int value);

// Blocks the calling thread for `ms` milliseconds.
void pause_ms(std::uint32_t ms);

// Closes the handle; failures are not reported.
void close_port(int handle);

}  // namespace velkar::port
