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

#include "port/clock.h"
#include "port/net_socket.h"

namespace velkar::sock {

namespace {

using monotonic::now_ms;

// Waits until `s` is ready for `events` or `deadline` (now_ms) has passed;
// a signal resumes the wait for the time left. True when it is ready (or
// has failed, which the next call then tells).
bool wait_for(int s, short events, std::int64_t deadline) {
  for (;;) {
    const std::int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    pollfd p{s, events, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// One address: a non-blocking connect awaited until `deadline`.
int connect_one(const addrinfo* a, std::int64_t deadline) {
  const int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
  if (s < 0) return -1;
  bool up = connect(s, a->ai_addr, a->ai_addrlen) == 0;
  if (!up && errno == EINPROGRESS && wait_for(s, POLLOUT, deadline)) {
    int err = 1;
    socklen_t len = sizeof err;
    up = getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  if (!up) {
    close(s);
    return -1;
  }
  const int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

int connect_tcp(const char* host, const char* service, unsigned connect_ms) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, service, &hints, &list) != 0) return -1;
  const std::int64_t deadline = now_ms() + connect_ms;
  int s = -1;
  for (const addrinfo* a = list; a != nullptr && s < 0 && now_ms() < deadline; a = a->ai_next) {
    s = connect_one(a, deadline);
  }
  freeaddrinfo(list);
  return s;
}

long receive(int s, std::uint8_t* buf, std::size_t n, unsigned wait_ms) {
  // What has come is taken without a wait, and without a deadline to
  // compute: most reads of an answer find their bytes there.
  std::int64_t deadline = -1;
  for (;;) {
    const ssize_t r = recv(s, buf, n, MSG_DONTWAIT);
    if (r > 0) return static_cast<long>(r);
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    if (!would_block()) return 0;
    if (deadline < 0) {
      if (wait_ms == 0) return -1;
      deadline = now_ms() + wait_ms;
      quick_ack(s);
    }
    if (!wait_for(s, POLLIN, deadline)) return -1;
  }
}

std::size_t send_all(int s, const std::uint8_t* buf, std::size_t n, unsigned wait_ms) {
  const std::int64_t deadline = now_ms() + wait_ms;
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = send(s, buf + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && would_block() && wait_for(s, POLLOUT, deadline)) {
      continue;
    } else {
      break;
    }
  }
  return done;
}

std::size_t unsent(int s) {
  int queued = 0;
  if (ioctl(s, TIOCOUTQ, &queued) != 0 || queued <= 0) return 0;
  return static_cast<std::size_t>(queued);
}

void wait_sent(int s, unsigned ms) {
  const std::int64_t deadline = now_ms() + ms;
  while (unsent(s) != 0 && now_ms() < deadline) {
    const timespec tick{0, 200000};
    nanosleep(&tick, nullptr);
  }
}

void set_read_timeout(int s, unsigned ms) {
  timeval t{};
  t.tv_sec = static_cast<time_t>(ms / 1000);
  t.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
}

unsigned read_timeout(int s) {
  timeval t{};
  socklen_t len = sizeof t;
  if (getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, &len) != 0) return 0;
  return static_cast<unsigned>(t.tv_sec * 1000 + t.tv_usec / 1000);
}

void close_socket(int s) { close(s); }

}  // namespace velkar::sock
