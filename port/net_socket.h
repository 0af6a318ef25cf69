// TCP stream sockets for the network port, one implementation per platform
// (net_posix.cpp, net_win32.cpp). A socket crosses this interface as a
// non-negative int.
//
// A socket never blocks on its own: every call that may wait is told how
// long, so that the port can hold each of its operations to one deadline
// however the far end behaves. A signal does not cut a wait short.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkar::sock {

// Connects to `host` (name, IPv4 or IPv6 literal) and `service` (port
// number), trying each address within `connect_ms` in all. Nagle's delay is
// off: a frame goes out when it is written. Returns the socket, or -1.
int connect_tcp(const char* host, const char* service, unsigned connect_ms);

// Receives up to `n` bytes, waiting at most `wait_ms` for the first (0:
// only what has come). Returns how many came, 0 when the connection is gone
// or failed, -1 when none came in time.
long receive(int s, std::uint8_t* buf, std::size_t n, unsigned wait_ms);

// Sends `n` bytes within `wait_ms` in all, never raising a signal when the
// peer is gone. Returns how many bytes were sent.
std::size_t send_all(int s, const std::uint8_t* buf, std::size_t n, unsigned wait_ms);

// How many bytes sent are still waiting to go out or to be acknowledged;
// 0 where the system does not tell.
std::size_t unsent(int s);

// Waits until the peer has acknowledged what was sent, at most `ms`.
void wait_sent(int s, unsigned ms);

// The read time-out per byte that the port keeps with the socket (the
// socket's own receive time-out, which nothing else uses).
void set_read_timeout(int s, unsigned ms);
unsigned read_timeout(int s);

void close_socket(int s);

}  // namespace velkar::sock
