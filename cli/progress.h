// Work that takes a while: the user's interrupt, looked at between steps,
// and a progress bar.
#pragma once

#include <string>

#include "cli/context.h"

namespace velkar::cli {

// The user's interrupt (Ctrl-C; see platform.h) sets `interrupted()`
// instead of ending the tool, while an object of this class lives: work
// that must not stop half-way (a dump, a restore, a watch) looks at it
// between steps.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
  static bool interrupted();
};

// A progress bar on stderr, drawn only when both stdout and stderr are
// terminals and the output is not JSON.
class Progress {
 public:
  Progress(const Context& ctx, std::string label, int total);
  ~Progress();
  void step(int done);

 private:
  bool shown_;
  std::string label_;
  int total_;
};

}  // namespace velkar::cli
