// Where the trace that VELKAR_TRACE asks for writes its lines: the
// process's standard error or a file appended to. One backend per system
// (trace_file_posix.cpp, trace_file_win32.cpp); only they see OS headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkar::trace_file {

using Sink = std::intptr_t;
constexpr Sink kNone = -1;

// The process's standard error.
Sink standard_error();

// Opens `path` for appending, created readable and writable by its owner
// only when it does not exist. On failure returns kNone and puts the
// system's reason, zero-terminated, into `why` (room for `room` bytes).
Sink open_append(const char* path, char* why, std::size_t room);

// Writes one line in a single request, so that lines of threads that
// trace at once do not interleave. Failures are not reported.
void write_line(Sink sink, const char* line, std::size_t n);

}  // namespace velkar::trace_file
