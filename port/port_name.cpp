/*
 * Builds a port's device name from its index and refuses one the buffer cannot hold whole.
 */
#include "port/port_name.h"

#include <cstdio>

namespace velkar::port {

bool format_com_name(int port, char (&name)[kComNameSize]) {
  const long long n = static_cast<long long>(port) + 1;
  const int written = std::snprintf(name, kComNameSize, n <= 9 ? "com%lld" : "\\\\.\\com%lld", n);
  // The long prefix takes 7 of the 12 characters, so n fits up to 9999.
  if (written < 0 || static_cast<std::size_t>(written) >= kComNameSize) {
    name[0] = '\0';
    return false;
  }
  return true;
}

bool format_posix_name(int port, char* name, std::size_t size) {
  if (port < 0 || size == 0) {
    if (size != 0) name[0] = '\0';
    return false;
  }
  const int written = std::snprintf(name, size, "/dev/ttyS%d", port);
  // snprintf returns the untruncated length, so a path cut short gives false.
  return written > 0 && static_cast<std::size_t>(written) < size;
}

}  // namespace velkar::port
