#include "cli/key_options.h"

#include <CLI/CLI.hpp>

namespace velkar::cli {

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

}  // namespace velkar::cli
