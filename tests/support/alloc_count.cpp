/*
 * Puts a counter in front of glibc's allocator: the allocating functions add one to a per-thread
 * count and hand the request to a __libc_ call, while the freeing ones only forward. The count is
 * never reset, so a caller measures a stretch of code by subtracting two readings.
 */
#include "tests/support/alloc_count.h"

#include <cstddef>
#include <cstdlib>
#include <new>

// glibc's own allocator, under the names it keeps for programs that
// replace malloc.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {
// Initial-exec TLS: reading it never allocates, so it is safe inside malloc.
__attribute__((tls_model("initial-exec"))) thread_local std::uint64_t allocations = 0;
}  // namespace

namespace velkar::testing {
std::uint64_t thread_allocations() { return allocations; }
}  // namespace velkar::testing

extern "C" {

void* malloc(std::size_t n) {
  ++allocations;
  return __libc_malloc(n);
}

void* calloc(std::size_t n, std::size_t size) {
  ++allocations;
  return __libc_calloc(n, size);
}

void* realloc(void* p, std::size_t n) {
  // One resize is one count whether or not the block moves, and a failed request counts too,
  // because the count goes up first.
  ++allocations;
  return __libc_realloc(p, n);
}

void* aligned_alloc(std::size_t align, std::size_t n) {
  ++allocations;
  return __libc_memalign(align, n);
}

void* memalign(std::size_t align, std::size_t n) {
  ++allocations;
  return __libc_memalign(align, n);
}

int posix_memalign(void** out, std::size_t align, std::size_t n) {
  ++allocations;
  void* p = __libc_memalign(align, n);
  // Failure is told by the return value alone; *out keeps what it held.
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}

void free(void* p) { __libc_free(p); }

}  // extern "C"

// Goes to __libc_malloc directly, since calling malloc here would count the same request twice.
void* operator new(std::size_t n) {
  ++allocations;
  // C++ requires a non-null pointer even for zero bytes, so 0 is asked for as 1.
  if (void* p = __libc_malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++allocations;
  return __libc_malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }
