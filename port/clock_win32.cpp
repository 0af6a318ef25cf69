#include <windows.h>

#include "port/clock.h"

namespace velkar::monotonic {

std::int64_t now_ms() { return static_cast<std::int64_t>(GetTickCount64()); }

std::int64_t now_ns() {
  LARGE_INTEGER count{}, frequency{};
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  // Whole seconds and the rest apart, so that the product cannot overflow.
  const std::int64_t seconds = count.QuadPart / frequency.QuadPart;
  const std::int64_t rest = count.QuadPart % frequency.QuadPart;
  return seconds * 1000000000 + rest * 1000000000 / frequency.QuadPart;
}

}  // namespace velkar::monotonic
