// The library's kinds of port: network device strings and handles first,
// the platform's serial lines for everything else.
#include "port/backend.h"
#include "port/port_net.h"

namespace velkar::port {

const Backend* const kBackends[] = {&net::kBackend, &serial::kBackend};
const std::size_t kBackendCount = sizeof kBackends / sizeof kBackends[0];

}  // namespace velkar::port
