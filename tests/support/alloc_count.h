// Heap allocations made by the calling thread, counted by replacing the
// global operator new and the malloc family for the whole program that
// links it (the library included). Per thread, so the simulator's own
// thread does not count.
#pragma once

#include <cstdint>

namespace velkar::testing {

std::uint64_t thread_allocations();

}  // namespace velkar::testing
