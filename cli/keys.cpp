#include "cli/keys.h"

#include <algorithm>
#include <fstream>

#include "cli/errors.h"
#include "cli/text.h"

namespace velkar::cli {

Key parse_key(const std::string& text, const std::string& what) {
  const Bytes b = parse_hex(text, 6, what);
  Key k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

namespace {

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

}  // namespace

std::vector<KeyCandidate> read_key_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw UsageError("key file " + path + ": cannot be opened");
  std::vector<KeyCandidate> keys;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string where = path + " line " + std::to_string(number);
    const std::string text = trim(line.substr(0, line.find('#')));
    if (text.empty()) continue;
    if (text.size() != 12) {
      throw UsageError(where + ": a key is exactly 12 hex digits, got '" + text + "'");
    }
    keys.push_back(
        {parse_key(text, where), "key " + std::to_string(keys.size() + 1) + " of " + path});
  }
  if (in.bad()) throw UsageError("key file " + path + ": read error");
  return keys;
}

std::string key_file_text(const std::vector<KeyCandidate>& keys, const std::string& heading) {
  std::string out = "# " + heading + "\n";
  for (const auto& k : keys) out += to_hex(k.key.data(), k.key.size()) + "  # " + k.source + "\n";
  return out;
}

std::vector<KeyCandidate> image_keys(const CardImage& image, const std::string& name) {
  std::vector<KeyCandidate> out;
  for (int s = 0; s < image.g.sectors(); ++s) {
    for (const bool b : {false, true}) {
      const auto& key = (b ? image.key_b : image.key_a)[static_cast<std::size_t>(s)];
      if (!key) continue;
      out.push_back({*key,
                     std::string("key ") + (b ? "B" : "A") + " of sector " + std::to_string(s) +
                         " in " + name,
                     s});
    }
  }
  return out;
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

std::vector<KeyCandidate> unique_keys(const std::vector<KeyCandidate>& keys) {
  std::vector<KeyCandidate> unique;
  for (const auto& c : keys) {
    const bool seen = std::any_of(unique.begin(), unique.end(),
                                  [&](const KeyCandidate& u) { return u.key == c.key; });
    if (!seen) unique.push_back(c);
  }
  return unique;
}

std::string key_sources(const std::vector<KeyCandidate>& keys) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i == 6 && keys.size() > 8) {
      return out + " and " + std::to_string(keys.size() - i) + " more";
    }
    out += (i ? ", " : "") + keys[i].source;
  }
  return out;
}

}  // namespace velkar::cli
