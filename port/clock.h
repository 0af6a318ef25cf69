// The backends' monotonic clock in milliseconds, one per platform: the
// deadlines of the serial lines and of the network sockets are read on it.
#pragma once

#include <cstdint>

namespace velkar::monotonic {

std::int64_t now_ms();

}  // namespace velkar::monotonic
