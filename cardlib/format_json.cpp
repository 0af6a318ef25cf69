// velkar's own JSON image: "blocks" with null for what is unknown, and per
// sector the keys and the access bytes, each known or null.
#include <algorithm>

#include "cardlib/access.h"
#include "cardlib/codec.h"
#include "cardlib/errors.h"
#include "cardlib/text.h"

namespace velkar::cardlib::codec {

namespace {

// 2: an unknown key's trailer is null in "blocks", its access bytes in
// its sector's "access_bytes".
constexpr long long kJsonFormatVersion = 2;

// The result is in *out: null empties it, a hex string of size bytes fills it, and other JSON
// types throw. The returned string is empty either way.
std::string hex_or_null_field(const Json& v, const std::string& field, std::size_t size,
                              const std::string& name, std::optional<Bytes>* out) {
  if (v.is_null()) {
    out->reset();
    return "";
  }
  if (!v.is_string())
    throw UsageError(name + ": field " + field + ": expected a hex string or null");
  *out = parse_hex(v.get<std::string>(), size, name + ": field " + field);
  return "";
}

// Returns a reference into obj, which must outlive it. A missing key is an error, while a key
// present with null is returned for the caller to judge. field is the full dotted path for the
// message, key only its last part.
const Json& member(const Json& obj, const std::string& key, const std::string& field,
                   const std::string& name) {
  const auto it = obj.find(key);
  if (it == obj.end()) throw UsageError(name + ": field " + field + " is missing");
  return *it;
}

// Both bounds are allowed values. The type is tested before get, so 1.5 or "1" is refused rather
// than converted.
long long integer_field(const Json& obj, const std::string& key, const std::string& field,
                        long long lo, long long hi, const std::string& name) {
  const Json& v = member(obj, key, field, name);
  if (!v.is_number_integer() || v.get<long long>() < lo || v.get<long long>() > hi) {
    throw UsageError(name + ": field " + field + ": expected a whole number from " +
                     std::to_string(lo) + " to " + std::to_string(hi));
  }
  return v.get<long long>();
}

}  // namespace

// The steps depend on each other: the number of blocks fixes the geometry, the blocks fill the
// image, and the sectors are then checked against those blocks and supply what they left null. A
// key or access byte given in both places must agree, so neither silently wins over the other.
CardImage decode_json(const std::string& text, const std::string& name) {
  const Json doc = parse_json(text, name);
  if (!doc.is_object()) throw UsageError(name + ": expected a JSON object");
  // Files without a version are the first form, which wrote zeros for an
  // unknown key inside a known trailer's block.
  long long version = 1;
  if (doc.contains("format_version"))
    version = integer_field(doc, "format_version", "format_version", 1, kJsonFormatVersion, name);
  const Json& blocks = member(doc, "blocks", "blocks", name);
  if (!blocks.is_object()) throw UsageError(name + ": field blocks: expected an object");
  Geometry g;
  // The size comes from the number of blocks alone; the "size" and "complete" fields that
  // encode_json writes are not read.
  if (blocks.size() == 256) {
    g.four_k = true;
  } else if (blocks.size() != 64) {
    throw UsageError(name + ": field blocks: " + std::to_string(blocks.size()) +
                     " blocks; a card has 64 or 256");
  }
  CardImage image(g);
  // The count is already right, so finding each name from "0" up to the last block also proves
  // that no other name is present.
  for (int b = 0; b < g.blocks(); ++b) {
    const std::string key = std::to_string(b);
    const Json& v = member(blocks, key, "blocks." + key, name);
    std::optional<Bytes> bytes;
    hex_or_null_field(v, "blocks." + key, kBlockSize, name, &bytes);
    // A null block is passed over here; if it is a trailer, its sector may still supply the access
    // bytes and keys below.
    if (!bytes) continue;
    std::copy(bytes->begin(), bytes->end(), image.block(b));
    image.known[static_cast<std::size_t>(b)] = true;
  }
  const Json& sectors = member(doc, "sectors", "sectors", name);
  if (!sectors.is_object() || sectors.size() != static_cast<std::size_t>(g.sectors())) {
    throw UsageError(name + ": field sectors: expected an object with " +
                     std::to_string(g.sectors()) + " sectors");
  }
  for (int s = 0; s < g.sectors(); ++s) {
    const std::string field = "sectors." + std::to_string(s);
    const Json& sec = member(sectors, std::to_string(s), field, name);
    if (!sec.is_object()) throw UsageError(name + ": field " + field + ": expected an object");
    const int t = g.trailer_of(s);
    // Must be read before the access bytes below can set the same flag. It says that the trailer
    // came from "blocks"; read later, it would have the keys compared with trailer bytes that the
    // file never gave.
    const bool in_blocks = image.known[static_cast<std::size_t>(t)];
    if (version >= 2) {
      // A trailer whose block is null may still have its access bytes
      // known, kept beside the keys.
      std::optional<Bytes> access;
      const std::string af = field + ".access_bytes";
      hex_or_null_field(member(sec, "access_bytes", af, name), af, 4, name, &access);
      if (access && in_blocks && !std::equal(access->begin(), access->end(), image.block(t) + 6))
        throw UsageError(name + ": field " + af + ": differs from bytes 6-9 of block " +
                         std::to_string(t));
      if (access) {
        // Only bytes 6-9 are filled, yet the trailer is marked known: whether each key is known is
        // kept separately, through set_key.
        std::copy(access->begin(), access->end(), image.block(t) + 6);
        image.known[static_cast<std::size_t>(t)] = true;
      }
    }
    for (const bool b : {false, true}) {
      const std::string kf = field + (b ? ".key_b" : ".key_a");
      std::optional<Bytes> key;
      hex_or_null_field(member(sec, b ? "key_b" : "key_a", kf, name), kf, 6, name, &key);
      // A null key is unknown even when the trailer's block was given. This is what keeps the
      // zeros of a version 1 file from being taken for a key.
      if (!key) {
        image.set_key(s, b, std::nullopt);
        continue;
      }
      const std::uint8_t* in_trailer = image.block(t) + (b ? 10 : 0);
      if (in_blocks && !std::equal(key->begin(), key->end(), in_trailer))
        throw UsageError(name + ": field " + kf + ": differs from bytes " + (b ? "10-15" : "0-5") +
                         " of block " + std::to_string(t));
      Key k{};
      std::copy(key->begin(), key->end(), k.begin());
      image.set_key(s, b, k);
    }
  }
  const auto card = doc.find("card");
  // An absent card and a null one both leave the image without a card; unlike in decode_flipper,
  // block 0 is not used instead.
  if (card != doc.end() && !card->is_null()) {
    if (!card->is_object()) throw UsageError(name + ": field card: expected an object or null");
    std::optional<Bytes> serial;
    hex_or_null_field(member(*card, "serial", "card.serial", name), "card.serial", 4, name,
                      &serial);
    // hex_or_null_field accepts null, but a card object without a serial number is of no use, so
    // it is refused here.
    if (!serial) throw UsageError(name + ": field card.serial: expected 8 hex digits");
    CardInfo c;
    // The first byte of the text is the lowest: "01020304" gives 0x04030201.
    c.serial = static_cast<std::uint32_t>((*serial)[0]) |
               static_cast<std::uint32_t>((*serial)[1]) << 8 |
               static_cast<std::uint32_t>((*serial)[2]) << 16 |
               static_cast<std::uint32_t>((*serial)[3]) << 24;
    c.answer_word = static_cast<std::uint16_t>(
        integer_field(*card, "answer_word", "card.answer_word", 0, 0xFFFF, name));
    c.answer_byte = static_cast<std::uint8_t>(
        integer_field(*card, "answer_byte", "card.answer_byte", 0, 0xFF, name));
    image.card = c;
  }
  return image;
}

namespace {

// Gives the access conditions in words, one entry per block under its number on the card, or null
// when the trailer is unknown or its access bytes do not pass the check, which has to come before
// decode_access. It is for the reader of the file only, since decode_json ignores "access".
Json access_json(const CardImage& image, int sector) {
  const Geometry& g = image.g;
  const int t = g.trailer_of(sector);
  if (!image.known[static_cast<std::size_t>(t)] || !access_bytes_valid(image.block(t)))
    return nullptr;
  const AccessBits bits = decode_access(image.block(t));
  Json j = Json::object();
  for (int i = 0; i < g.blocks_in(sector); ++i) {
    const int b = g.first_block(sector) + i;
    // Group 3 is the trailer, which has its own wording; blocks that share a data group get the
    // same words.
    const int group = g.group_of(b);
    j[std::to_string(b)] =
        group == 3 ? trailer_words(bits[3]) : data_words(bits[static_cast<std::size_t>(group)]);
  }
  return j;
}

}  // namespace

// Accepts a partial image, writing null for what is unknown. Keys and access bytes are written per
// sector as well as inside the trailer's block, which lets decode_json rebuild a trailer whose
// block is null.
std::string encode_json(const CardImage& image) {
  const Geometry& g = image.g;
  Json doc;
  if (image.card) {
    doc["card"] = {{"serial", serial_text(image.card->serial)},
                   {"answer_word", image.card->answer_word},
                   {"answer_byte", image.card->answer_byte}};
  } else {
    doc["card"] = nullptr;
  }
  doc["size"] = g.image_size();
  doc["complete"] = image.complete();
  doc["format_version"] = kJsonFormatVersion;
  // A trailer goes into "blocks" only with both keys known: a tool that
  // reads only "blocks" must never take an unknown key for a key of
  // zeros. Its access bytes are kept in its sector either way.
  Json blocks = Json::object();
  for (int b = 0; b < g.blocks(); ++b) {
    const std::size_t s = static_cast<std::size_t>(g.sector_of(b));
    // If sector 0 has its access bytes and key A but not key B, block 3 is written as null, while
    // "key_a" and "access_bytes" of the sector still carry their values.
    const bool whole = image.known[static_cast<std::size_t>(b)] &&
                       (!g.is_trailer(b) || (image.key_a[s] && image.key_b[s]));
    blocks[std::to_string(b)] = whole ? Json(to_hex(image.block(b), kBlockSize)) : Json(nullptr);
  }
  doc["blocks"] = blocks;
  Json sectors = Json::object();
  for (int s = 0; s < g.sectors(); ++s) {
    const auto key = [&](const std::optional<Key>& k) {
      return k ? Json(to_hex(k->data(), k->size())) : Json(nullptr);
    };
    const int t = g.trailer_of(s);
    // A trailer's known flag decides "access_bytes" alone; the keys follow their own optionals, so
    // any of the three can be null by itself.
    sectors[std::to_string(s)] = {{"key_a", key(image.key_a[static_cast<std::size_t>(s)])},
                                  {"key_b", key(image.key_b[static_cast<std::size_t>(s)])},
                                  {"access_bytes", image.known[static_cast<std::size_t>(t)]
                                                       ? Json(to_hex(image.block(t) + 6, 4))
                                                       : Json(nullptr)},
                                  {"access", access_json(image, s)}};
  }
  doc["sectors"] = sectors;
  return doc.dump(2) + "\n";
}

}  // namespace velkar::cardlib::codec
