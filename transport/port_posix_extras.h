// What the POSIX backend uses where the platform has more than POSIX
// terminals offer. Each has a plain fallback that does nothing.
#pragma once

namespace velkar::port {

// Sets input and output rate of the terminal `fd` to `baud` bits per second
// (more than 0) through the kernel's arbitrary-rate interface. False when
// the platform has none or the driver refuses it; the rate is then as it was.
bool set_custom_rate(int fd, int baud);

// Asks the driver to pass received bytes on at once instead of holding them
// for a while (USB serial adapters hold them up to 16 ms). A driver without
// such a mode, or one that refuses, changes nothing.
void ask_low_latency(int fd);

}  // namespace velkar::port
