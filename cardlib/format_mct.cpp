// MIFARE Classic Tool's dump (.mct) and its JSON export, as described in
// the formats of the field's tools gathered for this project. A dump is
// "+Sector: N" followed by the sector's 4 or 16 blocks of 32 hex digits; a
// block of 32 '-' is unknown, and so is a key of 12 '-'; the sectors that
// could not be read are left out. The JSON export holds only "blocks", of
// the sectors read, in the same text.
#include <algorithm>
#include <sstream>
#include <vector>

#include "cardlib/codec.h"
#include "cardlib/errors.h"

namespace velkar::cardlib::codec {

namespace {

// The file does not say the card's size: a sector past the 16 of a 1 KiB
// card makes it a 4 KiB image.
constexpr int kSectors4K = 40;

void take_card_from_block0(CardImage& image) {
  if (image.known[0]) image.card = card_from_block0(image.block(0));
}

}  // namespace

CardImage decode_mct(const std::string& text, const std::string& name) {
  struct Sector {
    int number, line;
    std::vector<std::pair<int, std::string>> blocks;  // line number, text
  };
  std::vector<Sector> sectors;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::string where = name + " line " + std::to_string(number);
    if (line.rfind("+Sector:", 0) == 0) {
      std::string n = line.substr(8);
      n.erase(0, n.find_first_not_of(' '));
      const int s = static_cast<int>(parse_integer(n, 0, kSectors4K - 1, where + ": the sector"));
      if (std::any_of(sectors.begin(), sectors.end(),
                      [&](const Sector& x) { return x.number == s; }))
        throw UsageError(where + ": sector " + std::to_string(s) + " a second time");
      sectors.push_back({s, number, {}});
      continue;
    }
    if (sectors.empty()) throw UsageError(where + ": expected '+Sector: N' before the blocks");
    if (line.size() != 2 * kBlockSize) {
      throw UsageError(where + ": a block is 32 characters, got " + std::to_string(line.size()));
    }
    Sector& cur = sectors.back();
    const int size = cur.number < 32 ? 4 : 16;
    if (static_cast<int>(cur.blocks.size()) == size) {
      throw UsageError(where + ": sector " + std::to_string(cur.number) + " has " +
                       std::to_string(size) + " blocks; expected '+Sector: N'");
    }
    cur.blocks.emplace_back(number, line);
  }
  if (sectors.empty()) throw UsageError(name + ": no '+Sector: N' line; not a MCT dump");
  Geometry g;
  g.four_k =
      std::any_of(sectors.begin(), sectors.end(), [](const Sector& x) { return x.number >= 16; });
  CardImage image(g);
  for (const Sector& s : sectors) {
    if (static_cast<int>(s.blocks.size()) != g.blocks_in(s.number)) {
      throw UsageError(name + " line " + std::to_string(s.line) + ": sector " +
                       std::to_string(s.number) + " has " + std::to_string(s.blocks.size()) +
                       " blocks; a sector has " + std::to_string(g.blocks_in(s.number)));
    }
    for (int i = 0; i < g.blocks_in(s.number); ++i) {
      const auto& [at, block] = s.blocks[static_cast<std::size_t>(i)];
      read_block_text(image, g.first_block(s.number) + i, block, '-',
                      name + " line " + std::to_string(at));
    }
  }
  take_card_from_block0(image);
  return image;
}

std::string encode_mct(const CardImage& image) {
  const Geometry& g = image.g;
  std::string out;
  bool past16 = false;
  for (int s = 0; s < g.sectors(); ++s) {
    const std::size_t n = static_cast<std::size_t>(s);
    const auto first = image.known.begin() + g.first_block(s);
    // As MCT does, a sector with nothing known is left out.
    if (std::none_of(first, first + g.blocks_in(s), [](bool k) { return k; }) && !image.key_a[n] &&
        !image.key_b[n])
      continue;
    past16 = past16 || s >= 16;
    out += "+Sector: " + std::to_string(s) + "\n";
    for (int i = 0; i < g.blocks_in(s); ++i)
      out += block_text(image, g.first_block(s) + i, '-') + "\n";
  }
  if (out.empty()) throw Failure("a mct image needs at least one sector known, and this has none");
  // The only mark of a 4 KiB card the format has is a sector past the
  // 16th; without one the image would be read back as 1 KiB.
  if (g.four_k && !past16) {
    throw Failure(
        "a mct image tells a 4 KiB card by a sector past the 16th, and this one has none known");
  }
  return out;
}

CardImage decode_mct_json(const Json& doc, const std::string& name) {
  if (!doc.is_object()) throw UsageError(name + ": expected a JSON object");
  const auto it = doc.find("blocks");
  if (it == doc.end()) throw UsageError(name + ": field blocks is missing");
  if (!it->is_object()) throw UsageError(name + ": field blocks: expected an object");
  std::vector<std::pair<int, std::string>> blocks;
  int highest = -1;
  for (const auto& [key, value] : it->items()) {
    const std::string field = name + ": field blocks." + terminal_text(key);
    const int b = static_cast<int>(parse_integer(key, 0, 255, field + ": the block number"));
    if (!value.is_string()) throw UsageError(field + ": expected a string of 32 characters");
    blocks.emplace_back(b, value.get<std::string>());
    highest = std::max(highest, b);
  }
  if (blocks.empty()) throw UsageError(name + ": field blocks: no block");
  Geometry g;
  g.four_k = highest >= 64;
  CardImage image(g);
  for (const auto& [b, text] : blocks)
    read_block_text(image, b, text, '-', name + ": field blocks." + std::to_string(b));
  take_card_from_block0(image);
  return image;
}

}  // namespace velkar::cardlib::codec
