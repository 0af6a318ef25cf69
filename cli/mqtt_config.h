// What watch --mqtt is told, checked before anything connects: the broker's
// address, the names in the topics, the credentials and the reconnection
// back-off.
#pragma once

#include <chrono>
#include <string>

namespace velkar::cli {

struct BrokerUrl {
  bool tls = false;
  std::string host;
  int port = 0;
  std::string prefix;  // the topics' first levels; may be empty
};

// mqtt://HOST[:PORT][/PREFIX] (port 1883) or mqtts://... (port 8883); an
// IPv6 address in brackets. Throws UsageError naming what is wrong.
BrokerUrl parse_broker_url(const std::string& url);

// A name made fit for one topic level: '/', '+', '#', control characters
// and spaces become '_' (they would split a level, match others, or be
// refused by the broker). Throws UsageError for an empty name, naming `what`.
std::string topic_level(const std::string& name, const std::string& what);

// The reader's default topic name from where it is: "/dev/ttyUSB0" gives
// "ttyUSB0", "/dev/serial/by-id/x" gives "serial_by-id_x".
std::string reader_name(const std::string& where);

struct Credentials {
  bool given = false;
  std::string username, password;
};

// From `file` (lines "username=..." and "password=...", '#' starts a
// comment) when it is not empty, else from VELKAR_MQTT_USERNAME and
// VELKAR_MQTT_PASSWORD. A file that others may read or write is refused,
// as ssh refuses a private key that is. Throws UsageError; the message
// never holds a value read from the file.
Credentials load_credentials(const std::string& file);

// The wait before each new connection attempt: 0.25 s, doubling up to 30 s,
// back to 0.25 s once a connection was accepted.
class Backoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{250}, kLongest{30000};
  std::chrono::milliseconds next() {
    const auto now = wait_;
    wait_ = std::min(wait_ * 2, kLongest);
    return now;
  }
  void reset() { wait_ = kFirst; }

 private:
  std::chrono::milliseconds wait_ = kFirst;
};

}  // namespace velkar::cli
