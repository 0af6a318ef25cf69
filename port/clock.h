// The backends' monotonic clock, one per platform: the deadlines of the
// serial lines and of the network sockets are read on it in milliseconds,
// the end of a pause in nanoseconds (clock_nanosleep's clock on POSIX).
#pragma once

#include <cstdint>

namespace velkar::monotonic {

std::int64_t now_ms();
std::int64_t now_ns();

}  // namespace velkar::monotonic
