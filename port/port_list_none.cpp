// POSIX systems other than Linux: no listing of their own yet, so the list
// is empty and a search probes only the devices a caller names.
#include "port/port_list.h"

namespace velkar::port {

int list_ports(rf_port_info*, int) { return 0; }

}  // namespace velkar::port
