// The port interface over the build's kinds of port: the one place that
// tells from a name or a handle which backend serves it.
#include "port/port.h"

#include <cstddef>
#include <cstdint>

#include "port/backend.h"

namespace velkar::port {

namespace {

const Backend& by_name(const char* name) {
  for (std::size_t i = 0; i + 1 < kBackendCount; ++i) {
    const Backend& b = *kBackends[i];
    if (b.takes_name == nullptr || b.takes_name(name)) return b;
  }
  return *kBackends[kBackendCount - 1];
}

// The first kind that claims the handle, of those before `end`; null when none does.
const Backend* claimed(int handle, std::size_t end) {
  for (std::size_t i = 0; i < end; ++i) {
    const Backend& b = *kBackends[i];
    if (b.owns == nullptr || b.owns(handle)) return &b;
  }
  return nullptr;
}

const Backend& by_handle(int handle) {
  const Backend* b = claimed(handle, kBackendCount - 1);
  return b != nullptr ? *b : *kBackends[kBackendCount - 1];
}

// A handle that an earlier kind would claim cannot be told apart from that
// kind's: it is closed and the open fails.
int checked(const Backend& opener, int handle, OpenFailure* why) {
  if (handle == kInvalidHandle) return handle;
  std::size_t at = 0;
  while (kBackends[at] != &opener) ++at;
  const Backend* other = claimed(handle, at);
  if (other == nullptr) return handle;
  opener.close(handle);
  fail_open(why, OpenError::kOther, "a handle out of range");
  return kInvalidHandle;
}

}  // namespace

int open_named(const char* name, int baud, OpenFailure* why) {
  const Backend& b = by_name(name);
  return checked(b, b.open_named(name, baud, why), why);
}

int open_port(int port, int baud, OpenFailure* why) {
  // Numbered ports are the serial line's: the last kind.
  const Backend& b = *kBackends[kBackendCount - 1];
  if (b.open_index == nullptr) {
    fail_open(why, OpenError::kNoDevice);
    return kInvalidHandle;
  }
  return checked(b, b.open_index(port, baud, why), why);
}

void set_timeouts(int handle) { by_handle(handle).set_timeouts(handle); }

void set_line_rate(int handle, int rate) { by_handle(handle).set_line_rate(handle, rate); }

void purge_port(int handle) { by_handle(handle).purge(handle); }

std::size_t read_some(int handle, std::uint8_t* dst, std::size_t max) {
  return by_handle(handle).read_some(handle, dst, max);
}

std::size_t write_bytes(int handle, const std::uint8_t* src, std::size_t n) {
  return by_handle(handle).write_bytes(handle, src, n);
}

void drain_port(int handle) { by_handle(handle).drain(handle); }

void close_port(int handle) { by_handle(handle).close(handle); }

}  // namespace velkar::port
