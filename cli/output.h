// What every subcommand shares: the parsed global options, the key options,
// and printing for people or, with --json, for programs.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "keys.h"
#include "session.h"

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

// One JSON object, built field by field; values are inserted as given, so
// use json_string() for text.
class JsonObject {
 public:
  JsonObject& raw(const std::string& key, const std::string& json_value);
  JsonObject& str(const std::string& key, const std::string& value);
  JsonObject& num(const std::string& key, long long value);
  JsonObject& boolean(const std::string& key, bool value);
  std::string text() const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

std::string json_array(const std::vector<std::string>& json_values);

// Prints `human` (when not --json) or the object's text (with --json) to
// stdout, each followed by a newline.
void emit(const Context& ctx, const std::string& human, const JsonObject& json);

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
