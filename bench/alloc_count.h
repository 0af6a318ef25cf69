// Heap allocations made by the calling thread, counted by replacing the
// global operator new and the malloc family for the whole benchmark
// program (the library included). Per thread, so the simulator's own
// thread does not count.
#pragma once

#include <cstdint>

namespace velkar::bench {

std::uint64_t thread_allocations();

}  // namespace velkar::bench
