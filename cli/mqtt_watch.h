// watch --mqtt: each event watch prints is also published to an MQTT
// broker, through a spool on disk so that none is lost while the broker is
// away (see docs/mqtt.md).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "cli/output.h"

namespace CLI {
class App;
}

namespace velkar::cli {

struct MqttOptions {
  std::string url;                 // --mqtt mqtt[s]://HOST[:PORT]/PREFIX
  std::string ca, cert, key;       // --mqtt-ca, --mqtt-cert, --mqtt-key
  std::string credentials;         // --mqtt-credentials FILE
  std::string id;                  // --mqtt-id (default: the host name)
  std::string reader;              // --mqtt-reader (default: from the device)
  std::string spool;               // --spool DIR
  std::size_t spool_max = 100000;  // --spool-max N
};

// Declares watch's options for publishing; none where the build has no
// MQTT client.
void add_mqtt_options(CLI::App& watch, MqttOptions& options);

// Takes each event watch reports.
class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  // `event` as watch --json prints it. Returns once it is on disk.
  virtual void publish(const Json& event) = 0;
};

// Checks the options, opens the spool and starts connecting; nullptr when
// --mqtt was not given. `device` names the reader watched. Throws
// UsageError for bad options, Failure when the spool cannot be used.
std::unique_ptr<EventPublisher> start_publisher(const MqttOptions& options,
                                                const std::string& device);

}  // namespace velkar::cli
