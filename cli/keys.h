// The tool's view of the card library's cardlib/keys.h.
#pragma once

#include "cardlib/keys.h"

namespace velkar::cli {
using namespace velkar::cardlib;
}  // namespace velkar::cli

namespace velkar::cli {

// Reads a key file of either kind; its warnings go to stderr. Throws
// UsageError for a missing or unreadable file or a malformed line.
std::vector<KeyCandidate> read_key_file(const std::string& path);

// The keys to try, in order: each --key, then the key file's; when neither
// is given, the default key alone.
std::vector<KeyCandidate> key_candidates(const std::vector<std::string>& given,
                                         const std::string& key_file,
                                         const std::string& default_key);

}  // namespace velkar::cli
