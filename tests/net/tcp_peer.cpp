/*
 * Answers a client from a script: serve() sends the greeting, then records what it receives and
 * feeds it to a ClientStream, whose handler replies on the same thread before parsing goes on.
 * Returning from serve() makes the base class close the connection.
 */
#include "tests/net/tcp_peer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velkar::nettest {

namespace {

constexpr std::uint8_t kIac = 255, kDo = 253, kComPort = 44;

void send_all(int s, const std::vector<std::uint8_t>& b) {
  std::size_t done = 0;
  while (done < b.size()) {
    const ssize_t r = ::send(s, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (r <= 0) return;
    done += static_cast<std::size_t>(r);
  }
}

}  // namespace

// Joins the thread while the serve() override and the members it uses still exist.
TcpPeer::~TcpPeer() { stop(); }

bool TcpPeer::start(bool telnet, Script script, Bytes greeting) {
  // Stored before the thread starts, as serve() reads both without a lock.
  script_ = std::move(script);
  greeting_ = std::move(greeting);
  return listen_and_serve(telnet);
}

TcpPeer::Bytes TcpPeer::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

void TcpPeer::serve(int conn) {
  send_all(conn, greeting_);
  ClientStream stream(telnet_);
  const auto handle = [&](ClientStream::Event e, const Bytes& bytes) {
    switch (e) {
      case ClientStream::Event::kComPort: send_all(conn, {kIac, kDo, kComPort}); return true;
      case ClientStream::Event::kPortCommand: {
        // The same sub-negotiation back, as the answer.
        Bytes answer = bytes;
        // Server replies are numbered 100 above the client's command: 1 is answered as 101.
        answer[3] = static_cast<std::uint8_t>(answer[3] + 100);
        send_all(conn, answer);
        return true;
      }
      case ClientStream::Event::kFrame: break;
    }
    ++requests_;
    const Reply reply = script_(bytes);
    send_all(conn, reply.bytes);
    return !reply.close;
  };
  while (!stopping()) {
    pollfd p{conn, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    std::uint8_t buf[512];
    const ssize_t r = recv(conn, buf, sizeof buf, 0);
    if (r <= 0) return;  // the client left
    {
      // received() may copy the bytes from another thread meanwhile.
      std::lock_guard<std::mutex> lock(mu_);
      received_.insert(received_.end(), buf, buf + r);
    }
    if (!stream.feed(buf, static_cast<std::size_t>(r), handle)) return;
  }
}

}  // namespace velkar::nettest
