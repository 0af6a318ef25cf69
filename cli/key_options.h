// The key options of the commands that authenticate: --key HEX
// (repeatable where `many`), --keys FILE and --key-b.
#pragma once

#include <string>
#include <vector>

#include "cli/context.h"
#include "cli/keys.h"

namespace CLI {
class App;
}

namespace velkar::cli {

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

}  // namespace velkar::cli
