#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "frame/trace_file.h"

namespace velkar::trace_file {

namespace {

void reason(int error, char* why, std::size_t room) {
  const char* text = std::strerror(error);
  if (error == EAGAIN || error == EWOULDBLOCK) text = "full: its reader does not keep up";
  if (error == EPIPE) text = "its reader has gone";
  std::snprintf(why, room, "%s", text);
}

// A write to a pipe or FIFO whose reader has gone raises SIGPIPE, and its
// default action ends the process: the program that traces must not die
// of its trace. So SIGPIPE is held back in this thread for the write, and
// one that the write raised is taken before it is let through again. The
// process's own handling of SIGPIPE is left as it is; one that was already
// waiting before the write is left waiting.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    held_ = pthread_sigmask(SIG_BLOCK, &pipe_, &before_) == 0;
  }
  ~PipeSignalHeld() {
    if (held_) pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

  // After a write that failed with EPIPE: takes the SIGPIPE it raised.
  void take_raised() {
    if (!held_ || was_pending_) return;
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t pipe_;
  sigset_t before_;
  bool was_pending_ = false;
  bool held_ = false;
};

}  // namespace

Sink standard_error() { return STDERR_FILENO; }

Sink open_append(const char* path, char* why, std::size_t room) {
  // Traces can hold keys: a file made here is its owner's alone. One that
  // exists keeps the mode its owner gave it. A symbolic link would let
  // whoever placed it choose where the trace goes (or which file it
  // creates): it is refused. Non-blocking, so that a FIFO nobody reads
  // fails at once instead of holding the command (and every other
  // thread's first frame) forever; later writes never wait either.
  const int fd = ::open(
      path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd >= 0) return fd;
  const int error = errno;
  struct stat st {};
  if (error == ELOOP && ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    std::snprintf(why, room, "a symbolic link, which the trace does not follow");
  } else if (error == ENXIO) {
    std::snprintf(why, room, "a FIFO that no program reads");
  } else {
    reason(error, why, room);
  }
  return kNone;
}

bool write_line(Sink sink, const char* line, std::size_t n, char* why, std::size_t room) {
  PipeSignalHeld held;
  while (n != 0) {
    const ssize_t w = ::write(static_cast<int>(sink), line, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const int error = w < 0 ? errno : EIO;
      if (error == EPIPE) held.take_raised();
      reason(error, why, room);
      return false;
    }
    line += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace velkar::trace_file
