// proxmark3's JSON image of a MIFARE Classic card, as described in the
// formats of the field's tools gathered for this project: "FileType" "mfc
// v2" (older files "mfcard"), the card's answers in "Card", every block in
// "blocks", and per sector the keys and access conditions in "SectorKeys".
// The format has no mark for an unknown byte, so only a complete image is
// written; on reading, the blocks are the image and "SectorKeys" repeats
// what the trailers hold.
#include <algorithm>

#include "cardlib/access.h"
#include "cardlib/codec.h"
#include "cardlib/errors.h"

namespace velkar::cardlib::codec {

namespace {

std::optional<Bytes> hex_member(const Json& obj, const char* key, std::size_t size,
                                const std::string& field, const std::string& name) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (!it->is_string()) throw UsageError(name + ": field " + field + ": expected a hex string");
  return parse_hex(it->get<std::string>(), size, name + ": field " + field);
}

}  // namespace

CardImage decode_pm3(const Json& doc, const std::string& name) {
  if (!doc.is_object()) throw UsageError(name + ": expected a JSON object");
  const auto type = doc.find("FileType");
  if (type == doc.end()) throw UsageError(name + ": field FileType is missing");
  if (!type->is_string() || (*type != "mfc v2" && *type != "mfcard"))
    throw UsageError(name + ": field FileType: a MIFARE Classic image is \"mfc v2\" or \"mfcard\"");
  const auto blocks = doc.find("blocks");
  if (blocks == doc.end()) throw UsageError(name + ": field blocks is missing");
  if (!blocks->is_object()) throw UsageError(name + ": field blocks: expected an object");
  Geometry g;
  if (blocks->size() == 256) {
    g.four_k = true;
  } else if (blocks->size() != 64) {
    throw UsageError(name + ": field blocks: " + std::to_string(blocks->size()) +
                     " blocks; a card has 64 or 256");
  }
  Bytes bytes(g.image_size());
  for (int b = 0; b < g.blocks(); ++b) {
    const std::string field = "blocks." + std::to_string(b);
    const auto got = hex_member(*blocks, std::to_string(b).c_str(), kBlockSize, field, name);
    if (!got) throw UsageError(name + ": field " + field + " is missing");
    std::copy(got->begin(), got->end(), bytes.begin() + b * kBlockSize);
  }
  CardImage image = from_bytes(bytes);
  const auto card = doc.find("Card");
  if (card != doc.end()) {
    if (!card->is_object()) throw UsageError(name + ": field Card: expected an object");
    const auto uid = card->find("UID");
    // Only a 4-byte serial number is the card's own; a longer one is
    // left to block 0.
    if (uid != card->end() && uid->is_string() && uid->get<std::string>().size() == 8) {
      const auto serial = hex_member(*card, "UID", 4, "Card.UID", name);
      const auto atqa = hex_member(*card, "ATQA", 2, "Card.ATQA", name);
      const auto sak = hex_member(*card, "SAK", 1, "Card.SAK", name);
      if (atqa && sak) {
        CardInfo c;
        c.serial = static_cast<std::uint32_t>((*serial)[0]) |
                   static_cast<std::uint32_t>((*serial)[1]) << 8 |
                   static_cast<std::uint32_t>((*serial)[2]) << 16 |
                   static_cast<std::uint32_t>((*serial)[3]) << 24;
        c.answer_word = static_cast<std::uint16_t>((*atqa)[0] | (*atqa)[1] << 8);
        c.answer_byte = (*sak)[0];
        image.card = c;
      }
    }
  }
  return image;
}

std::string encode_pm3(const CardImage& image) {
  require_complete(image, ImageFormat::Pm3);
  const Geometry& g = image.g;
  const CardInfo card = *card_of(image);
  Json doc;
  doc["Created"] = "velkar";
  doc["FileType"] = "mfc v2";
  const std::uint8_t atqa[2] = {static_cast<std::uint8_t>(card.answer_word & 0xFFu),
                                static_cast<std::uint8_t>(card.answer_word >> 8)};
  doc["Card"] = {{"UID", serial_text(card.serial)},
                 {"ATQA", to_hex(atqa, 2)},
                 {"SAK", to_hex(&card.answer_byte, 1)}};
  Json blocks = Json::object();
  for (int b = 0; b < g.blocks(); ++b)
    blocks[std::to_string(b)] = to_hex(image.block(b), kBlockSize);
  doc["blocks"] = blocks;
  Json keys = Json::object();
  for (int s = 0; s < g.sectors(); ++s) {
    const std::uint8_t* t = image.block(g.trailer_of(s));
    Json text = Json::object();
    if (access_bytes_valid(t)) {
      const AccessBits bits = decode_access(t);
      for (int i = 0; i < g.blocks_in(s); ++i) {
        const int b = g.first_block(s) + i;
        const int group = g.group_of(b);
        text["block" + std::to_string(b)] =
            group == 3 ? trailer_words(bits[3]) : data_words(bits[static_cast<std::size_t>(group)]);
      }
    }
    text["UserData"] = to_hex(t + 9, 1);
    keys[std::to_string(s)] = {{"KeyA", to_hex(t, 6)},
                               {"KeyB", to_hex(t + 10, 6)},
                               {"AccessConditions", to_hex(t + 6, 4)},
                               {"AccessConditionsText", text}};
  }
  doc["SectorKeys"] = keys;
  return doc.dump(2) + "\n";
}

}  // namespace velkar::cardlib::codec
