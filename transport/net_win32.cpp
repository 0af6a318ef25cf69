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

#include "transport/net_socket.h"

namespace velkar::sock {

namespace {

SOCKET native(int s) { return static_cast<SOCKET>(s); }

// One address: a non-blocking connect awaited with select until `deadline`,
// then the socket made blocking, its time-outs carried by the socket.
int connect_one(const addrinfo* a, ULONGLONG deadline, unsigned read_ms, unsigned write_ms) {
  const SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
  if (s == INVALID_SOCKET) return -1;
  if (s > static_cast<SOCKET>(INT_MAX)) {
    closesocket(s);
    return -1;
  }
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
  bool up = connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0;
  if (!up && WSAGetLastError() == WSAEWOULDBLOCK) {
    const ULONGLONG now = GetTickCount64();
    const ULONGLONG left = deadline > now ? deadline - now : 0;
    fd_set w;
    fd_set e;
    FD_ZERO(&w);
    FD_ZERO(&e);
    FD_SET(s, &w);
    FD_SET(s, &e);
    timeval tv{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
    up = select(0, nullptr, &w, &e, &tv) > 0 && FD_ISSET(s, &w) && !FD_ISSET(s, &e);
  }
  if (!up) {
    closesocket(s);
    return -1;
  }
  u_long off = 0;
  ioctlsocket(s, FIONBIO, &off);
  const BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  // Acknowledge every segment at once: while we wait for an answer we send
  // nothing, and a server with Nagle's delay on would hold the rest of its
  // answer until our delayed acknowledgement. Older systems refuse; no harm.
  DWORD every = 1;
  DWORD unused = 0;
  WSAIoctl(s, SIO_TCP_SET_ACK_FREQUENCY, &every, sizeof every, nullptr, 0, &unused, nullptr,
           nullptr);
  const DWORD rt = read_ms;
  const DWORD wt = write_ms;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&rt), sizeof rt);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&wt), sizeof wt);
  return static_cast<int>(s);
}

long result_of(int r) {
  if (r > 0) return r;
  if (r == 0) return 0;
  const int e = WSAGetLastError();
  return e == WSAETIMEDOUT || e == WSAEWOULDBLOCK ? -1 : 0;
}

}  // namespace

int connect_tcp(const char* host, const char* service, unsigned connect_ms, unsigned read_ms,
                unsigned write_ms) {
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
    const ULONGLONG deadline = GetTickCount64() + connect_ms;
    for (const addrinfo* a = list; a != nullptr && s < 0 && GetTickCount64() < deadline;
         a = a->ai_next) {
      s = connect_one(a, deadline, read_ms, write_ms);
    }
    freeaddrinfo(list);
  }
  if (s < 0) WSACleanup();
  return s;
}

long receive(int s, std::uint8_t* buf, std::size_t n) {
  return result_of(recv(native(s), reinterpret_cast<char*>(buf), static_cast<int>(n), 0));
}

long receive_now(int s, std::uint8_t* buf, std::size_t n) {
  u_long waiting = 0;
  if (ioctlsocket(native(s), FIONREAD, &waiting) != 0) return 0;
  if (waiting == 0) {
    // Nothing queued: gone, or simply quiet. A zero-time select tells.
    fd_set r;
    FD_ZERO(&r);
    FD_SET(native(s), &r);
    timeval tv{0, 0};
    if (select(0, &r, nullptr, nullptr, &tv) <= 0) return -1;
  }
  return result_of(recv(native(s), reinterpret_cast<char*>(buf), static_cast<int>(n), 0));
}

std::size_t send_all(int s, const std::uint8_t* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const int r =
        send(native(s), reinterpret_cast<const char*>(buf + done), static_cast<int>(n - done), 0);
    if (r <= 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

void wait_sent(int, unsigned) {
  // Winsock does not tell how much the peer has yet to acknowledge.
}

void set_receive_timeout(int s, unsigned ms) {
  const DWORD t = ms;
  setsockopt(native(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&t), sizeof t);
}

void close_socket(int s) {
  closesocket(native(s));
  WSACleanup();
}

}  // namespace velkar::sock
