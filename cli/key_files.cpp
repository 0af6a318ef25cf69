// The keys the command line names: --key, --key-file and the default key,
// with a key file's warnings on stderr.
#include <iostream>

#include "cli/errors.h"
#include "cli/keys.h"

namespace velkar::cli {

std::vector<KeyCandidate> read_key_file(const std::string& path) {
  const KeyFile f = load_key_file(path);
  for (const auto& w : f.warnings) std::cerr << "velkar: warning: " << w << '\n';
  return f.keys;
}

std::vector<KeyCandidate> key_candidates(const std::vector<std::string>& given,
                                         const std::string& key_file,
                                         const std::string& default_key) {
  std::vector<KeyCandidate> all;
  for (std::size_t i = 0; i < given.size(); ++i) {
    all.push_back({parse_key(given[i], "--key"), "key " + std::to_string(i + 1) + " given"});
  }
  if (!key_file.empty()) {
    const auto from_file = read_key_file(key_file);
    if (from_file.empty()) throw UsageError("key file " + key_file + ": holds no key");
    all.insert(all.end(), from_file.begin(), from_file.end());
  }
  if (all.empty()) all.push_back({parse_key(default_key, "--default-key"), "default key"});
  return unique_keys(all);
}
}  // namespace velkar::cli
