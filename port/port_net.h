// The network port: a reader behind a serial device server, reached as
//   rfc2217://HOST:PORT[?timeout=MS]  Telnet with the COM port option: the
//                                     line rate follows set_line_rate
//   socket://HOST:PORT[?timeout=MS]   raw TCP: the server fixes the rate
// HOST is a name, an IPv4 literal or a bracketed IPv6 literal; `timeout`
// is the read time-out per byte (default kReadTimeoutMs). It offers the
// port operations of port.h for its handles; the platform's backend hands
// them over. A handle is the socket with flag bits above it, so that it
// carries what kind of port it is and no table of open ports is needed;
// only this backend reads those bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "port/backend.h"
#include "port/port.h"

namespace velkar::port::net {

// Whether `name` is a network device string (it may still be malformed).
bool is_url(const char* name);

// Whether `handle` was handed out by open().
bool owns(int handle);

// Connects, sets the far line to 8N1 at `baud` where the server lets us,
// and purges. Returns the handle, or kInvalidHandle: malformed string,
// unknown option, name not found, server down or not answering within a
// few seconds, or a server that closed the connection while it opened (a
// port another client holds). The opening waits on the server with the
// serial line's time-out, whatever `timeout` says. `why` (when not null)
// says why it failed: kBadName for a malformed string, kOther for the rest.
int open(const char* url, int baud, OpenFailure* why = nullptr);

void set_line_rate(int handle, int rate);
void purge_port(int handle);
std::size_t read_some(int handle, std::uint8_t* dst, std::size_t max);
std::size_t write_bytes(int handle, const std::uint8_t* src, std::size_t n);
void drain_port(int handle);
void close_port(int handle);

// The network port's operations for the port layer.
extern const Backend kBackend;

}  // namespace velkar::port::net
