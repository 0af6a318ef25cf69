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
// only when it does not exist. A symbolic link is refused, not followed
// (nor is a dangling one's target created), and the open never waits: a
// FIFO that no program reads is refused too. On failure returns kNone and
// puts the reason, zero-terminated, into `why` (room for `room` bytes).
Sink open_append(const char* path, char* why, std::size_t room);

// Writes one line in a single request, so that lines of threads that
// trace at once do not interleave. The write never waits on a FIFO whose
// reader does not keep up, and a reader that has gone raises no signal in
// the process. Returns false when the line did not go out whole, with the
// reason in `why`: the sink is of no more use to the trace.
bool write_line(Sink sink, const char* line, std::size_t n, char* why, std::size_t room);

}  // namespace velkar::trace_file
