// TCP sockets on Windows (Winsock 2). Each socket holds a reference on
// Winsock, taken at connect and given back at close.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// After the two above.
#include <mstcpip.h>

#include <climits>
#include <cstdint>

#include "port/clock.h"
#include "port/net_socket.h"

namespace velkar::sock {

namespace {

SOCKET native(int s) { return static_cast<SOCKET>(s); }

// Waits until `s` is ready to read (or to write) or `ms` have passed. True
// when it is ready, or has failed, which the next call then tells.
bool wait_for(SOCKET s, bool write, ULONGLONG ms) {
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  return select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &tv) > 0;
}

ULONGLONG left_until(ULONGLONG deadline) {
  const ULONGLONG now = static_cast<ULONGLONG>(monotonic::now_ms());
  return deadline > now ? deadline - now : 0;
}

// One address: a non-blocking connect awaited with select until `deadline`.
// The socket stays non-blocking: every wait is a select.
int connect_one(const addrinfo* a, ULONGLONG deadline) {
  const SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
  if (s == INVALID_SOCKET) return -1;
  if (s > static_cast<SOCKET>(INT_MAX)) {
    closesocket(s);
    return -1;
  }
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
  bool up = connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0;
  if (!up && WSAGetLastError() == WSAEWOULDBLOCK && wait_for(s, true, left_until(deadline))) {
    int err = 1;
    int len = sizeof err;
    up = getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err == 0;
  }
  if (!up) {
    closesocket(s);
    return -1;
  }
  const BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  // Acknowledge every segment at once: while we wait for an answer we send
  // nothing, and a server with Nagle's delay on would hold the rest of its
  // answer until our delayed acknowledgement. Older systems refuse; no harm.
  DWORD every = 1;
  DWORD unused = 0;
  WSAIoctl(s, SIO_TCP_SET_ACK_FREQUENCY, &every, sizeof every, nullptr, 0, &unused, nullptr,
           nullptr);
  return static_cast<int>(s);
}

}  // namespace

int connect_tcp(const char* host, const char* service, unsigned connect_ms) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return -1;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int s = -1;
  if (getaddrinfo(host, service, &hints, &list) == 0) {
    const ULONGLONG deadline = static_cast<ULONGLONG>(monotonic::now_ms()) + connect_ms;
    for (const addrinfo* a = list;
         a != nullptr && s < 0 && static_cast<ULONGLONG>(monotonic::now_ms()) < deadline;
         a = a->ai_next) {
      s = connect_one(a, deadline);
    }
    freeaddrinfo(list);
  }
  if (s < 0) WSACleanup();
  return s;
}

long receive(int s, std::uint8_t* buf, std::size_t n, unsigned wait_ms) {
  const ULONGLONG deadline = static_cast<ULONGLONG>(monotonic::now_ms()) + wait_ms;
  for (;;) {
    const int r = recv(native(s), reinterpret_cast<char*>(buf), static_cast<int>(n), 0);
    if (r > 0) return r;
    if (r == 0 || WSAGetLastError() != WSAEWOULDBLOCK) return 0;
    const ULONGLONG left = left_until(deadline);
    if (left == 0 || !wait_for(native(s), false, left)) return -1;
  }
}

std::size_t send_all(int s, const std::uint8_t* buf, std::size_t n, unsigned wait_ms) {
  const ULONGLONG deadline = static_cast<ULONGLONG>(monotonic::now_ms()) + wait_ms;
  std::size_t done = 0;
  while (done < n) {
    const int r =
        send(native(s), reinterpret_cast<const char*>(buf + done), static_cast<int>(n - done), 0);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0 || WSAGetLastError() != WSAEWOULDBLOCK) break;
    const ULONGLONG left = left_until(deadline);
    if (left == 0 || !wait_for(native(s), true, left)) break;
  }
  return done;
}

std::size_t unsent(int) {
  // Winsock does not tell how much the peer has yet to acknowledge.
  return 0;
}

void wait_sent(int, unsigned) {}

void set_read_timeout(int s, unsigned ms) {
  const DWORD t = ms;
  setsockopt(native(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&t), sizeof t);
}

unsigned read_timeout(int s) {
  DWORD t = 0;
  int len = sizeof t;
  if (getsockopt(native(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&t), &len) != 0) {
    return 0;
  }
  return static_cast<unsigned>(t);
}

void close_socket(int s) {
  closesocket(native(s));
  WSACleanup();
}

}  // namespace velkar::sock
