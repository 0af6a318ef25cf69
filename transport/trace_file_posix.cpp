#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "transport/trace_file.h"

namespace velkar::trace_file {

Sink standard_error() { return STDERR_FILENO; }

Sink open_append(const char* path, char* why, std::size_t room) {
  // Traces can hold keys: a file made here is its owner's alone. One that
  // exists keeps the mode its owner gave it.
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    std::snprintf(why, room, "%s", std::strerror(errno));
    return kNone;
  }
  return fd;
}

void write_line(Sink sink, const char* line, std::size_t n) {
  while (n != 0) {
    const ssize_t w = ::write(static_cast<int>(sink), line, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    line += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace velkar::trace_file
