// The system's serial ports, described for a person and for a search. One
// backend per platform (sysfs on Linux, SetupAPI on Windows); opens no port.
#pragma once

#include "api/velkar.h"

namespace velkar::port {

// Writes the first min(found, capacity) ports, sorted by device name, into
// `out` (room for `capacity` entries; may be null when `capacity` is 0).
// Returns how many ports were found.
int list_ports(rf_port_info* out, int capacity);

}  // namespace velkar::port
