// TCP sockets on POSIX.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "transport/net_socket.h"

namespace velkar::sock {

namespace {

std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

timeval as_timeval(unsigned ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

// One address: a non-blocking connect awaited until `deadline`, then the
// socket made blocking, its time-outs carried by the socket itself.
int connect_one(const addrinfo* a, std::int64_t deadline, unsigned read_ms, unsigned write_ms) {
  const int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
  if (s < 0) return -1;
  bool up = connect(s, a->ai_addr, a->ai_addrlen) == 0;
  if (!up && errno == EINPROGRESS) {
    for (;;) {
      const std::int64_t left = deadline - now_ms();
      pollfd p{s, POLLOUT, 0};
      const int r = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
      if (r < 0 && errno == EINTR) continue;
      int err = 1;
      socklen_t len = sizeof err;
      up = r > 0 && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      break;
    }
  }
  if (!up) {
    close(s);
    return -1;
  }
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
  const int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const timeval rt = as_timeval(read_ms);
  const timeval wt = as_timeval(write_ms);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt);
  return s;
}

// While we wait for an answer we have nothing to send, so the kernel would
// hold back its acknowledgement of what came (up to 40 ms), and a server
// with Nagle's delay on (ser2net's default) then holds the rest of its
// answer until that acknowledgement: a 40 ms stall now and then. Linux
// forgets the setting after a while; set it before each wait.
void quick_ack(int s) {
#ifdef TCP_QUICKACK
  const int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#else
  (void)s;
#endif
}

}  // namespace

int connect_tcp(const char* host, const char* service, unsigned connect_ms, unsigned read_ms,
                unsigned write_ms) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, service, &hints, &list) != 0) return -1;
  const std::int64_t deadline = now_ms() + connect_ms;
  int s = -1;
  for (const addrinfo* a = list; a != nullptr && s < 0 && now_ms() < deadline; a = a->ai_next) {
    s = connect_one(a, deadline, read_ms, write_ms);
  }
  freeaddrinfo(list);
  return s;
}

long receive(int s, std::uint8_t* buf, std::size_t n) {
  quick_ack(s);
  for (;;) {
    const ssize_t r = recv(s, buf, n, 0);
    if (r > 0) return static_cast<long>(r);
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
  }
}

long receive_now(int s, std::uint8_t* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = recv(s, buf, n, MSG_DONTWAIT);
    if (r > 0) return static_cast<long>(r);
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
  }
}

std::size_t send_all(int s, const std::uint8_t* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = send(s, buf + done, n - done, MSG_NOSIGNAL);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return done;
}

void wait_sent(int s, unsigned ms) {
  const std::int64_t deadline = now_ms() + ms;
  for (;;) {
    int queued = 0;
    if (ioctl(s, TIOCOUTQ, &queued) != 0 || queued <= 0 || now_ms() >= deadline) return;
    const timespec tick{0, 200000};
    nanosleep(&tick, nullptr);
  }
}

void set_receive_timeout(int s, unsigned ms) {
  const timeval t = as_timeval(ms);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
}

void close_socket(int s) { close(s); }

}  // namespace velkar::sock
