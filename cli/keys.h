// Card keys: as given on the command line, from a key file or an image, or
// the default key tried when none is given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/card_image.h"

namespace velkar::cli {

struct KeyCandidate {
  Key key;
  std::string source;  // where it came from, for messages: never the key itself
  int sector = -1;     // the sector an image knows it for, -1 for none
};

// The key a factory-fresh card carries in every sector.
constexpr const char* kTransportKeyText = "FFFFFFFFFFFF";

Key parse_key(const std::string& text, const std::string& what);

// Reads a key file: one key of 12 hex digits a line; '#' starts a comment
// that runs to the end of the line; blank lines are skipped. Throws
// UsageError for a missing or unreadable file or a malformed line.
std::vector<KeyCandidate> read_key_file(const std::string& path);

// The text of a key file holding `keys`, each line's comment saying where
// the key came from.
std::string key_file_text(const std::vector<KeyCandidate>& keys, const std::string& heading);

// The keys an image knows, each named "key A of sector 3 in <name>".
std::vector<KeyCandidate> image_keys(const CardImage& image, const std::string& name);

// The keys to try, in order: each --key, then the key file's; when neither
// is given, the default key alone.
std::vector<KeyCandidate> key_candidates(const std::vector<std::string>& given,
                                         const std::string& key_file,
                                         const std::string& default_key);

// `keys` with each key after its first appearance left out.
std::vector<KeyCandidate> unique_keys(const std::vector<KeyCandidate>& keys);

// "key 1 given, default key": the sources of `keys`, for messages.
std::string key_sources(const std::vector<KeyCandidate>& keys);

}  // namespace velkar::cli
