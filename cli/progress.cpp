/*
 * Turns interrupts into a flag for as long as a guard object lives, and redraws one progress line
 * on stderr until its object is destroyed.
 */
#include "cli/progress.h"

#include <cstdio>
#include <utility>

#include "cli/platform.h"

namespace velkar::cli {

InterruptGuard::InterruptGuard() { platform::catch_interrupts(); }

InterruptGuard::~InterruptGuard() { platform::release_interrupts(); }

bool InterruptGuard::interrupted() { return platform::interrupted(); }

Progress::Progress(const Context& ctx, std::string label, int total)
    : shown_(!ctx.json && platform::output_is_terminal()), label_(std::move(label)), total_(total) {
  step(0);
}

Progress::~Progress() {
  // Beyond the label the bar takes 36 columns, leaving 14 for the count.
  if (shown_) std::fprintf(stderr, "\r%*s\r", static_cast<int>(label_.size()) + 50, "");
}

void Progress::step(int done) {
  if (!shown_ || total_ <= 0) return;
  constexpr int kWidth = 32;
  // 16 of 64 gives 8 marks and 24 dots; done must stay within 0 to total_.
  const int filled = done * kWidth / total_;
  std::fprintf(stderr, "\r%s [%s%s] %d/%d", label_.c_str(), std::string(filled, '#').c_str(),
               std::string(kWidth - filled, '.').c_str(), done, total_);
  std::fflush(stderr);
}

}  // namespace velkar::cli
