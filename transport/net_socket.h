// TCP stream sockets for the network port, one implementation per platform
// (net_posix.cpp, net_win32.cpp). A socket crosses this interface as a
// non-negative int.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkar::sock {

// Connects to `host` (name, IPv4 or IPv6 literal) and `service` (port
// number), trying each address within `connect_ms` in all. The socket keeps
// its own time-outs: a receive waits at most `read_ms` for its first byte,
// a send at most `write_ms` for room. Nagle's delay is off: a frame goes
// out when it is written. Returns the socket, or -1.
int connect_tcp(const char* host, const char* service, unsigned connect_ms, unsigned read_ms,
                unsigned write_ms);

// Receives up to `n` bytes, waiting at most the socket's receive time-out
// for the first. Returns how many came, 0 when the connection is gone or
// failed, -1 when the time-out passed.
long receive(int s, std::uint8_t* buf, std::size_t n);

// Receives what has arrived, without waiting. Returns how many bytes, 0
// when the connection is gone, -1 when nothing was there.
long receive_now(int s, std::uint8_t* buf, std::size_t n);

// Sends `n` bytes, each part within the send time-out, never raising a
// signal when the peer is gone. Returns how many bytes were sent.
std::size_t send_all(int s, const std::uint8_t* buf, std::size_t n);

// Waits until the peer has acknowledged what was sent, at most `ms`.
void wait_sent(int s, unsigned ms);

// Changes the socket's receive time-out.
void set_receive_timeout(int s, unsigned ms);

void close_socket(int s);

}  // namespace velkar::sock
