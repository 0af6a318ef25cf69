// PLACEHOLDER: the sysfs listing is being written; this lists nothing.
#include "transport/port_list.h"

namespace velkar::port {

int list_ports(rf_port_info*, int) { return 0; }

}  // namespace velkar::port
