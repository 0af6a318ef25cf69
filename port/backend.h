// What a kind of port offers the port layer: its operations, as port.h
// describes them, in one table. A build lists its kinds once (kBackends);
// port.cpp chooses the kind at open from the name and, for every later
// call, from the handle, so no backend asks whether a handle is another
// kind's. Only the backends and port.cpp include this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "port/port.h"

namespace velkar::port {

struct Backend {
  // Whether `name` is one of this kind's device strings; null: every name
  // the kinds before it did not take.
  bool (*takes_name)(const char* name);
  // Whether `handle` is one this kind hands out; null: every handle the
  // kinds before it did not claim. A kind that claims handles keeps its
  // mark in them, and an open of a later kind whose handle bears that mark
  // is refused, so the two can never be confused.
  bool (*owns)(int handle);
  int (*open_named)(const char* name, int baud, OpenFailure* why);
  // Null: the kind has no numbered ports.
  int (*open_index)(int port, int baud, OpenFailure* why);
  void (*set_timeouts)(int handle);
  void (*set_line_rate)(int handle, int rate);
  void (*purge)(int handle);
  std::size_t (*read_some)(int handle, std::uint8_t* dst, std::size_t max);
  std::size_t (*write_bytes)(int handle, const std::uint8_t* src, std::size_t n);
  void (*drain)(int handle);
  void (*close)(int handle);
};

// The build's kinds, asked in this order; the last one takes every name
// and every handle (it has null takes_name and owns). A fixed list: a
// kind is a property of the build, not of what is open.
extern const Backend* const kBackends[];
extern const std::size_t kBackendCount;

namespace serial {
// The platform's serial lines (port_posix.cpp, port_win32.cpp): their
// handles are the system's own descriptors or handles.
extern const Backend kBackend;
}  // namespace serial

}  // namespace velkar::port
