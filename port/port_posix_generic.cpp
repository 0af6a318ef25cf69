// POSIX platforms whose terminals take only the B... rate constants and
// have no low-latency mode; whether a terminal is a pseudo-terminal's slave
// is not told.
#include "port/port_posix_extras.h"

namespace velkar::port {

bool set_custom_rate(int, int) { return false; }

void ask_low_latency(int) {}

bool kept_alive_by_other_end(int) { return false; }

}  // namespace velkar::port
