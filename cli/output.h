// What every subcommand shares: the parsed global options, the key options,
// and printing for people or, with --json, for programs.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cli/keys.h"
#include "cli/session.h"

namespace CLI {
class App;
}

namespace velkar::cli {

struct Context {
  DeviceOptions device;
  bool json = false;
  std::string default_key = kTransportKeyText;
  bool device_named = false;  // one of --port, --device, --sim was given
};

// JSON objects keep their fields in the order they were set.
using Json = nlohmann::ordered_json;

// `j` on one line, in ASCII; bytes that are not UTF-8 are replaced, so the
// output stays valid JSON whatever the input's encoding.
std::string json_text(const Json& j);

// "1 block", "3 blocks": a count with its noun, plural when it is not 1.
std::string count_of(long long n, const std::string& noun);

// Prints `human` (when not --json) or the object's text (with --json) to
// stdout, each followed by a newline.
void emit(const Context& ctx, const std::string& human, const Json& json);

// The user's interrupt (Ctrl-C; see platform.h) sets `interrupted()`
// instead of ending the tool, while an object of this class lives: work that must not stop half-way
// (a dump, a restore, a watch) looks at it between steps.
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

// --key HEX (repeatable where `many`), --keys FILE and --key-b.
struct KeyOptions {
  std::vector<std::string> keys;
  std::string key_file;
  bool key_b = false;

  std::vector<KeyCandidate> candidates(const Context& ctx) const {
    return key_candidates(keys, key_file, ctx.default_key);
  }
  std::vector<KeyType> types() const { return {key_b ? KeyType::B : KeyType::A}; }
};
void add_key_options(CLI::App& sub, KeyOptions& keys, bool many);

// Opens the session named by the global options; a usage error when none
// was named.
Session open_session(const Context& ctx);

// The subcommands: each registers itself and the action to run when chosen.
using Actions = std::vector<std::pair<CLI::App*, std::function<void()>>>;
void add_reader_commands(CLI::App& app, Context& ctx, Actions& actions);
void add_block_commands(CLI::App& app, Context& ctx, Actions& actions);
void add_image_commands(CLI::App& app, Context& ctx, Actions& actions);
void add_value_commands(CLI::App& app, Context& ctx, Actions& actions);

}  // namespace velkar::cli
