// A scripted TCP server on 127.0.0.1 for the byte-level cases that a real
// server cannot be made to produce: garbage, half Telnet sequences, a close
// right after a request. It serves one client at a time. Each request
// frame (A7 len code data... check) that comes is handed to the script,
// whose answer goes back at once; with `telnet` on, the server also does
// the least of the COM port option: it agrees to the option and confirms
// every port command (so the client's purge ends), and takes Telnet
// commands out of the stream before it looks for frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/net/loopback.h"

namespace velkar::nettest {

class TcpPeer : public LoopbackServer {
 public:
  using Bytes = std::vector<std::uint8_t>;
  struct Reply {
    Bytes bytes;         // sent as they are (no escaping)
    bool close = false;  // close the connection after sending them
  };
  using Script = std::function<Reply(const Bytes& request)>;

  TcpPeer() = default;
  ~TcpPeer() override;

  // `greeting` goes out to each client as it connects.
  bool start(bool telnet, Script script, Bytes greeting = {});
  int requests() const { return requests_.load(); }
  // Bytes sent to the server, as they came (Telnet included).
  Bytes received() const;

 private:
  void serve(int conn) override;

  Script script_;
  Bytes greeting_;
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  Bytes received_;
};

}  // namespace velkar::nettest
