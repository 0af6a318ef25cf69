// Card keys: as given on the command line, from a key file, or the default
// key tried when none is given.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velkar::cli {

using Key = std::array<std::uint8_t, 6>;

struct KeyCandidate {
  Key key;
  std::string source;  // where it came from, for messages: never the key itself
};

// The key a factory-fresh card carries in every sector.
constexpr const char* kTransportKeyText = "FFFFFFFFFFFF";

Key parse_key(const std::string& text, const std::string& what);

// Reads a key file: one key of 12 hex digits a line; '#' starts a comment
// that runs to the end of the line; blank lines are skipped. Throws
// UsageError for a missing or unreadable file or a malformed line.
std::vector<KeyCandidate> read_key_file(const std::string& path);

// The keys to try, in order: each --key, then the key file's; when neither
// is given, the default key alone. Duplicates are tried once.
std::vector<KeyCandidate> key_candidates(const std::vector<std::string>& given,
                                         const std::string& key_file,
                                         const std::string& default_key);

}  // namespace velkar::cli
