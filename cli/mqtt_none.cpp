// A build without an MQTT client (no libmosquitto, or Windows): watch has no
// --mqtt, so its help offers nothing it cannot do.
#include "cli/mqtt_watch.h"

namespace velkar::cli {

void add_mqtt_options(CLI::App&, MqttOptions&) {}

std::unique_ptr<EventPublisher> start_publisher(const MqttOptions&, const std::string&) {
  return nullptr;
}

}  // namespace velkar::cli
