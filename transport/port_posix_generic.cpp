// POSIX platforms whose terminals take only the B... rate constants and
// have no low-latency mode.
#include "transport/port_posix_extras.h"

namespace velkar::port {

bool set_custom_rate(int, int) { return false; }

void ask_low_latency(int) {}

}  // namespace velkar::port
