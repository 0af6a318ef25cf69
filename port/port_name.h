// Port names, formatted from a port index. Pure functions, so every
// platform's naming is tested on every platform.
#pragma once

#include <cstddef>

namespace velkar::port {

// Size of the area that a Windows port name is formatted into, terminator
// included.
constexpr std::size_t kComNameSize = 12;

// Formats the Windows name of port index `port`: n = port + 1 (computed
// without overflow), "com%d" when n <= 9 (so 0 and negative numbers too),
// "\\.\com%d" when n >= 10. Returns false, with `name` holding an empty
// string, when the name does not fit in kComNameSize characters: such a
// port cannot be opened.
bool format_com_name(int port, char (&name)[kComNameSize]);

// Formats the POSIX device path of port index `port`: "/dev/ttyS%d" of the
// index itself (index 0 is /dev/ttyS0, the first port). Returns false for a
// negative index, which names no device.
bool format_posix_name(int port, char* name, std::size_t size);

}  // namespace velkar::port
