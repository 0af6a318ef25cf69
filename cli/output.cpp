#include "cli/output.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "cli/errors.h"
#include "cli/platform.h"
#include "cli/text.h"

namespace velkar::cli {

std::string json_text(const Json& j) {
  // ASCII only, with bytes that are not UTF-8 replaced: what the tool
  // prints stays valid JSON even for a name or text in another encoding.
  return j.dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string count_of(long long n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

void emit(const Context& ctx, const std::string& human, const Json& json) {
  std::cout << (ctx.json ? json_text(json) : human) << '\n' << std::flush;
}

InterruptGuard::InterruptGuard() { platform::catch_interrupts(); }

InterruptGuard::~InterruptGuard() { platform::release_interrupts(); }

bool InterruptGuard::interrupted() { return platform::interrupted(); }

Progress::Progress(const Context& ctx, std::string label, int total)
    : shown_(!ctx.json && platform::output_is_terminal()), label_(std::move(label)), total_(total) {
  step(0);
}

Progress::~Progress() {
  if (shown_) std::fprintf(stderr, "\r%*s\r", static_cast<int>(label_.size()) + 50, "");
}

void Progress::step(int done) {
  if (!shown_ || total_ <= 0) return;
  constexpr int kWidth = 32;
  const int filled = done * kWidth / total_;
  std::fprintf(stderr, "\r%s [%s%s] %d/%d", label_.c_str(), std::string(filled, '#').c_str(),
               std::string(kWidth - filled, '.').c_str(), done, total_);
  std::fflush(stderr);
}

void add_key_options(CLI::App& sub, KeyOptions& keys, bool many) {
  auto* key =
      sub.add_option("--key", keys.keys,
                     many ? "a key to try, 12 hex digits (repeatable)" : "the key, 12 hex digits");
  if (!many) key->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  sub.add_option("--keys", keys.key_file, "key file: one 12-digit hex key a line, '#' comments");
  if (!many) {
    sub.add_flag("--key-b", keys.key_b, "authenticate with key B instead of key A");
  }
}

Session open_session(const Context& ctx) {
  if (!ctx.device_named) throw UsageError(platform::kTexts.name_reader);
  return Session(ctx.device);
}

}  // namespace velkar::cli
