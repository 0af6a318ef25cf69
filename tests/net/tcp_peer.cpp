#include "tests/net/tcp_peer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velkar::nettest {

namespace {

constexpr std::uint8_t kIac = 255, kSb = 250, kSe = 240, kWill = 251, kDo = 253, kComPort = 44;
constexpr std::uint8_t kStart = 0xA7;

void send_all(int s, const std::vector<std::uint8_t>& b) {
  std::size_t done = 0;
  while (done < b.size()) {
    const ssize_t r = ::send(s, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (r <= 0) return;
    done += static_cast<std::size_t>(r);
  }
}

}  // namespace

TcpPeer::~TcpPeer() { stop(); }

bool TcpPeer::start(bool telnet, Script script) {
  telnet_ = telnet;
  script_ = std::move(script);
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener_, 4) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(listener_);
    listener_ = -1;
    return false;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
  return true;
}

void TcpPeer::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
}

std::string TcpPeer::url(const std::string& query) const {
  return std::string(telnet_ ? "rfc2217" : "socket") + "://127.0.0.1:" + std::to_string(port_) +
         query;
}

TcpPeer::Bytes TcpPeer::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

void TcpPeer::run() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    const int one = 1;
    setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    serve(conn);
    close(conn);
  }
}

void TcpPeer::serve(int conn) {
  Bytes in;     // raw bytes not yet taken apart
  Bytes frame;  // data bytes of the request being collected
  while (!stopping_) {
    pollfd p{conn, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    std::uint8_t buf[512];
    const ssize_t r = recv(conn, buf, sizeof buf, 0);
    if (r <= 0) return;  // the client left
    {
      std::lock_guard<std::mutex> lock(mu_);
      received_.insert(received_.end(), buf, buf + r);
    }
    in.insert(in.end(), buf, buf + r);
    std::size_t i = 0;
    while (i < in.size()) {
      const std::uint8_t b = in[i];
      if (telnet_ && b == kIac) {
        if (i + 1 >= in.size()) break;
        const std::uint8_t cmd = in[i + 1];
        if (cmd == kIac) {
          frame.push_back(kIac);
          i += 2;
          continue;
        }
        if (cmd >= kWill && cmd <= 254) {
          if (i + 2 >= in.size()) break;
          if (cmd == kWill && in[i + 2] == kComPort) send_all(conn, {kIac, kDo, kComPort});
          i += 3;
          continue;
        }
        if (cmd == kSb) {
          std::size_t j = i + 2;
          while (j + 1 < in.size() && !(in[j] == kIac && in[j + 1] == kSe))
            j += in[j] == kIac ? 2 : 1;
          if (j + 1 >= in.size()) break;
          // A port command: the same sub-negotiation back, as the answer.
          Bytes answer(in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(j + 2));
          if (answer.size() >= 4 && answer[2] == kComPort) {
            answer[3] = static_cast<std::uint8_t>(answer[3] + 100);
            send_all(conn, answer);
          }
          i = j + 2;
          continue;
        }
        i += 2;
        continue;
      }
      frame.push_back(b);
      ++i;
      // Drop what precedes a start byte; a frame is whole at len + 3 bytes.
      if (frame.front() != kStart) {
        frame.clear();
        continue;
      }
      if (frame.size() >= 2 && frame.size() == static_cast<std::size_t>(frame[1]) + 3) {
        ++requests_;
        const Reply reply = script_(frame);
        frame.clear();
        send_all(conn, reply.bytes);
        if (reply.close) return;
      }
    }
    in.erase(in.begin(), in.begin() + static_cast<long>(i < in.size() ? i : in.size()));
  }
}

}  // namespace velkar::nettest
