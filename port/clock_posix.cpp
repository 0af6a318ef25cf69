/*
 * Reads CLOCK_MONOTONIC, which setting the wall clock does not move, so differences between
 * readings stay meaningful.
 */
#include <ctime>

#include "port/clock.h"

namespace velkar::monotonic {

std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Rounds down: 2 s and 1999999 ns give 2001.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace velkar::monotonic
