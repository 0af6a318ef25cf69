// What the scripted servers of the network tests share: a listening socket
// on 127.0.0.1 at a port the system picks, served one client at a time on
// a thread of its own, and the client's stream taken apart as a serial
// device server sees it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace velkar::nettest {

class LoopbackServer {
 public:
  LoopbackServer() = default;
  virtual ~LoopbackServer() = default;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Ends serving and closes the listener; each server calls it in its
  // destructor, before what serve() uses is gone.
  void stop();
  int port() const { return port_; }
  // rfc2217://127.0.0.1:PORT (telnet) or socket://..., then `query`.
  std::string url(const std::string& query = "") const;

 protected:
  // Listens and starts serving; `accept_flags` go to accept4 beside
  // close-on-exec. Nagle's delay is off on every client's socket.
  bool listen_and_serve(bool telnet, int accept_flags = 0);
  // Serves one client until it returns; the socket is closed after.
  virtual void serve(int conn) = 0;
  bool stopping() const { return stopping_.load(); }
  int listener() const { return listener_; }
  bool telnet_ = false;

 private:
  void run(int accept_flags);

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

// A client's stream as the server takes it apart: with `telnet`, Telnet
// commands, and the request frames (A7 length code data... check) among
// the data bytes.
class ClientStream {
 public:
  using Bytes = std::vector<std::uint8_t>;
  enum class Event {
    kComPort,      // the client will do the COM port option
    kPortCommand,  // `bytes`: a whole IAC SB COM-PORT ... IAC SE
    kFrame,        // `bytes`: a whole request frame
  };
  // Returns false to stop: feed() then takes nothing more.
  using Handler = std::function<bool(Event, const Bytes& bytes)>;

  explicit ClientStream(bool telnet) : telnet_(telnet) {}
  // False when the handler stopped it.
  bool feed(const std::uint8_t* bytes, std::size_t n, const Handler& handle);

 private:
  bool telnet_;
  Bytes in_;     // raw bytes not yet taken apart
  Bytes frame_;  // data bytes of the request being collected
};

}  // namespace velkar::nettest
