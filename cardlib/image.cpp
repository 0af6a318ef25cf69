#include "cardlib/image.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cardlib/access.h"
#include "cardlib/codec.h"
#include "cardlib/errors.h"
#include "cardlib/files.h"
#include "cardlib/text.h"

namespace velkar::cardlib {

using codec::Json;

std::string serial_text(std::uint32_t serial) {
  char text[9];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X", serial & 0xFFu, (serial >> 8) & 0xFFu,
                (serial >> 16) & 0xFFu, serial >> 24);
  return text;
}

int parse_block(const std::string& text, const Geometry& g) {
  return static_cast<int>(parse_integer(text, 0, g.blocks() - 1, "block"));
}

CardImage::CardImage(Geometry geometry)
    : g(geometry),
      data(g.image_size(), 0),
      known(static_cast<std::size_t>(g.blocks()), false),
      key_a(static_cast<std::size_t>(g.sectors())),
      key_b(static_cast<std::size_t>(g.sectors())) {}

void CardImage::set_key(int sector, bool b, const std::optional<Key>& key) {
  (b ? key_b : key_a)[static_cast<std::size_t>(sector)] = key;
  std::uint8_t* t = block(g.trailer_of(sector)) + (b ? 10 : 0);
  if (key) {
    std::copy(key->begin(), key->end(), t);
  } else {
    std::fill(t, t + 6, std::uint8_t{0});
  }
}

std::vector<std::string> CardImage::gaps() const {
  std::vector<std::string> out;
  for (int s = 0; s < g.sectors(); ++s) {
    const std::size_t n = static_cast<std::size_t>(s);
    std::vector<std::string> missing;
    int unread = 0;
    for (int i = 0; i < g.blocks_in(s); ++i)
      if (!known[static_cast<std::size_t>(g.first_block(s) + i)]) ++unread;
    if (unread == g.blocks_in(s) && !key_a[n] && !key_b[n]) {
      missing.push_back("not read");
    } else {
      // The trailer's access bytes are told apart from its keys.
      const bool trailer = !known[static_cast<std::size_t>(g.trailer_of(s))];
      const int blocks = unread - (trailer ? 1 : 0);
      if (blocks)
        missing.push_back(std::to_string(blocks) + (blocks == 1 ? " block" : " blocks") +
                          " not read");
      if (trailer) missing.push_back("access bytes unknown");
      if (!key_a[n]) missing.push_back("key A unknown");
      if (!key_b[n]) missing.push_back("key B unknown");
    }
    if (missing.empty()) continue;
    std::string line = "sector " + std::to_string(s) + ": ";
    for (std::size_t i = 0; i < missing.size(); ++i) line += (i ? ", " : "") + missing[i];
    out.push_back(line);
  }
  return out;
}

bool CardImage::complete() const { return gaps().empty(); }

const char* format_name(ImageFormat f) {
  switch (f) {
    case ImageFormat::Raw: return "raw";
    case ImageFormat::Eml: return "eml";
    case ImageFormat::Json:
    case ImageFormat::AnyJson: return "json";
    case ImageFormat::Flipper: return "flipper";
    case ImageFormat::Mct: return "mct";
    case ImageFormat::Pm3: return "pm3";
    case ImageFormat::MctJson: return "mct-json";
  }
  return "?";
}

ImageFormat image_format(const std::string& path, const std::string& option, const char* named_by) {
  std::string name = option;
  if (name.empty()) {
    const auto dot = path.find_last_of('.');
    const auto slash = path.find_last_of('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
      name = path.substr(dot + 1);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A .json file says by its content which tool's JSON it is.
    if (name == "json") return ImageFormat::AnyJson;
  }
  if (name == "raw" || name == "bin" || name == "mfd" || name == "dump") return ImageFormat::Raw;
  if (name == "eml") return ImageFormat::Eml;
  if (name == "json") return ImageFormat::Json;
  if (name == "flipper" || name == "nfc") return ImageFormat::Flipper;
  if (name == "mct") return ImageFormat::Mct;
  if (name == "pm3") return ImageFormat::Pm3;
  if (name == "mct-json") return ImageFormat::MctJson;
  const std::string by = named_by != nullptr ? std::string(named_by) + ": '" : "format '";
  if (!option.empty())
    throw UsageError(by + terminal_text(option) +
                     "' is not one of raw, bin, mfd, dump, eml, json, flipper, nfc, mct, pm3, "
                     "mct-json");
  throw UsageError(terminal_text(path) +
                   ": the extension names no image format (.bin, .mfd, .dump, .eml, .json, "
                   ".nfc, .mct); " +
                   (named_by != nullptr ? "give it with " + std::string(named_by)
                                        : std::string("give the format")));
}

ImageFormat json_format_of(const std::string& text) {
  // Only the document's top level is looked at; a file that is not JSON
  // is velkar's, whose reader says what is wrong with it.
  const Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_object()) return ImageFormat::Json;
  const auto text_of = [&](const char* key) {
    const auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text_of("Created") == "MifareClassicTool") return ImageFormat::MctJson;
  const std::string type = text_of("FileType");
  if (text_of("Created") == "proxmark3" || type == "mfc v2" || type == "mfcard")
    return ImageFormat::Pm3;
  return ImageFormat::Json;
}

CardImage filled_image(const CardImage& image, std::uint8_t fill) {
  CardImage out = image;
  const Geometry& g = out.g;
  for (int b = 0; b < g.blocks(); ++b) {
    if (out.known[static_cast<std::size_t>(b)]) continue;
    std::uint8_t* p = out.block(b);
    // A trailer's keys are set apart below; here its other bytes.
    std::fill(p + (g.is_trailer(b) ? 6 : 0), p + (g.is_trailer(b) ? 10 : kBlockSize), fill);
    out.known[static_cast<std::size_t>(b)] = true;
  }
  Key k{};
  k.fill(fill);
  for (int s = 0; s < g.sectors(); ++s) {
    for (const bool b : {false, true}) {
      if (!(b ? out.key_b : out.key_a)[static_cast<std::size_t>(s)]) out.set_key(s, b, k);
    }
  }
  return out;
}

namespace codec {

CardInfo card_from_block0(const std::uint8_t* b0) {
  CardInfo c;
  c.serial = static_cast<std::uint32_t>(b0[0]) | static_cast<std::uint32_t>(b0[1]) << 8 |
             static_cast<std::uint32_t>(b0[2]) << 16 | static_cast<std::uint32_t>(b0[3]) << 24;
  c.answer_byte = b0[5];
  c.answer_word = static_cast<std::uint16_t>(b0[6] | b0[7] << 8);
  return c;
}

std::optional<CardInfo> card_of(const CardImage& image) {
  if (image.card) return image.card;
  if (image.known[0]) return card_from_block0(image.block(0));
  return std::nullopt;
}

CardImage from_bytes(const Bytes& bytes) {
  Geometry g;
  g.four_k = bytes.size() == 4096;
  CardImage image(g);
  image.data = bytes;
  std::fill(image.known.begin(), image.known.end(), true);
  for (int s = 0; s < g.sectors(); ++s) {
    const std::uint8_t* t = image.block(g.trailer_of(s));
    Key a{}, b{};
    std::copy(t, t + 6, a.begin());
    std::copy(t + 10, t + 16, b.begin());
    image.key_a[static_cast<std::size_t>(s)] = a;
    image.key_b[static_cast<std::size_t>(s)] = b;
  }
  image.card = card_from_block0(image.block(0));
  return image;
}

void require_complete(const CardImage& image, ImageFormat f) {
  const auto gaps = image.gaps();
  if (gaps.empty()) return;
  std::string text;
  for (const auto& gap : gaps) text += "\n  " + gap;
  throw Failure(std::string("a ") + format_name(f) +
                " image cannot mark unknown keys or unread blocks, and this one has them:" + text);
}

namespace {

// Characters [from, from + 2 * n) of `text` as n bytes into `out`; false
// when they are all `unknown`; throws naming `where` and `what` otherwise.
bool read_part(const std::string& text, int from, int n, char unknown, std::uint8_t* out,
               const std::string& where, const char* what) {
  const auto first = text.begin() + from;
  if (std::all_of(first, first + 2 * n, [&](char c) { return c == unknown; })) return false;
  for (int i = 0; i < n; ++i) {
    const int hi = hex_value(text[static_cast<std::size_t>(from + 2 * i)]);
    const int lo = hex_value(text[static_cast<std::size_t>(from + 2 * i + 1)]);
    if (hi < 0 || lo < 0) {
      throw UsageError(where + ": " + what + " is " + std::to_string(2 * n) + " hex digits, or " +
                       std::to_string(2 * n) + " '" + unknown + "' when unknown; character " +
                       std::to_string(from + 2 * i + (hi < 0 ? 1 : 2)) + " is neither");
    }
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

void read_block_text(CardImage& image, int block, const std::string& text, char unknown,
                     const std::string& where) {
  if (text.size() != 2 * kBlockSize) {
    throw UsageError(where + ": a block is 32 characters, got " + std::to_string(text.size()));
  }
  const std::size_t b = static_cast<std::size_t>(block);
  std::uint8_t* p = image.block(block);
  if (!image.g.is_trailer(block)) {
    image.known[b] = read_part(text, 0, kBlockSize, unknown, p, where, "a block");
    if (!image.known[b]) std::fill(p, p + kBlockSize, std::uint8_t{0});
    return;
  }
  const int sector = image.g.sector_of(block);
  Key k{};
  for (const bool key_b : {false, true}) {
    const bool known =
        read_part(text, key_b ? 20 : 0, 6, unknown, k.data(), where, key_b ? "key B" : "key A");
    image.set_key(sector, key_b, known ? std::optional<Key>(k) : std::nullopt);
  }
  image.known[b] = read_part(text, 12, 4, unknown, p + 6, where, "the access bytes");
  if (!image.known[b]) std::fill(p + 6, p + 10, std::uint8_t{0});
}

std::string block_text(const CardImage& image, int block, char unknown) {
  const std::uint8_t* p = image.block(block);
  const bool known = image.known[static_cast<std::size_t>(block)];
  if (!image.g.is_trailer(block)) {
    return known ? to_hex(p, kBlockSize) : std::string(2 * kBlockSize, unknown);
  }
  const std::size_t s = static_cast<std::size_t>(image.g.sector_of(block));
  const auto key = [&](const std::optional<Key>& k) {
    return k ? to_hex(k->data(), k->size()) : std::string(12, unknown);
  };
  return key(image.key_a[s]) + (known ? to_hex(p + 6, 4) : std::string(8, unknown)) +
         key(image.key_b[s]);
}

namespace {

std::string line_of(const std::string& text, std::size_t byte) {
  const auto upto = text.substr(0, std::min(byte, text.size()));
  const auto line = std::count(upto.begin(), upto.end(), '\n') + 1;
  const auto nl = upto.find_last_of('\n');
  const auto column = nl == std::string::npos ? upto.size() : upto.size() - nl - 1;
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

CardImage decode_eml(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string line;
  Bytes bytes;
  int number = 0;
  int blank_from = 0;  // a blank line is only allowed at the end
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (!blank_from) blank_from = number;
      continue;
    }
    // proxmark3's loader skips comment lines, so its files may hold them.
    if (line[0] == '#') continue;
    const std::string where = name + " line " + std::to_string(number);
    if (blank_from) throw UsageError(name + " line " + std::to_string(blank_from) + ": blank line");
    if (line.size() != 32) {
      throw UsageError(where + ": a block is 32 hex digits, got " + std::to_string(line.size()) +
                       " characters");
    }
    const Bytes b = parse_hex(line, kBlockSize, where);
    bytes.insert(bytes.end(), b.begin(), b.end());
    if (bytes.size() > 4096) throw UsageError(where + ": more than 256 blocks");
  }
  if (bytes.size() != 1024 && bytes.size() != 4096) {
    throw UsageError(name + ": " + std::to_string(bytes.size() / kBlockSize) +
                     " blocks; a card image has 64 or 256");
  }
  return from_bytes(bytes);
}

// The parser's own words after its "[json.exception.<kind>.<id>] ", made
// safe to print: they quote the file's bytes.
std::string parser_words(const Json::exception& e, const char* after) {
  std::string why = e.what();
  const auto mark = why.find(after);
  if (mark != std::string::npos) why = why.substr(mark + std::strlen(after));
  return terminal_text(why);
}

}  // namespace

Json parse_json(const std::string& text, const std::string& name) {
  // The field being parsed: keys[i] is the key at depth i + 1. A number
  // the parser cannot hold (1E400) is refused with no position of its
  // own, so the field is what names it.
  std::vector<std::string> keys;
  const Json::parser_callback_t track = [&keys](int depth, Json::parse_event_t event,
                                                Json& parsed) {
    const auto d = static_cast<std::size_t>(std::max(depth, 0));
    if (event == Json::parse_event_t::key) {
      keys.resize(std::max<std::size_t>(d, 1));
      keys.back() = parsed.get<std::string>();
    } else if (event == Json::parse_event_t::object_end ||
               event == Json::parse_event_t::array_end) {
      if (keys.size() > d) keys.resize(d);
    }
    return true;
  };
  try {
    return Json::parse(text, track);
  } catch (const Json::parse_error& e) {
    throw UsageError(name + " " + line_of(text, e.byte ? e.byte - 1 : 0) +
                     ": not JSON: " + parser_words(e, ": "));
  } catch (const Json::exception& e) {
    std::string field;
    for (const auto& k : keys) field += (field.empty() ? "" : ".") + k;
    throw UsageError(name + ": " + (field.empty() ? "" : "field " + terminal_text(field) + ": ") +
                     parser_words(e, "] "));
  }
}

namespace {

std::string read_file_text(const std::string& path) {
  long long size = 0;
  const files::Kind kind = files::kind_of(path, &size);
  if (kind == files::Kind::Missing) throw FileUsageError("image " + path + ": no such file");
  if (kind != files::Kind::Regular) throw FileUsageError("image " + path + ": not a regular file");
  // No card image comes near this size; a larger file is not one.
  if (size > 1 << 20) throw UsageError("image " + path + ": too large for a card image");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileUsageError("image " + path + ": cannot be opened");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw FileUsageError("image " + path + ": read error");
  return text;
}

}  // namespace
}  // namespace codec

std::string encode_image(const CardImage& image, ImageFormat f) {
  using namespace codec;
  switch (f) {
    case ImageFormat::Raw:
      require_complete(image, f);
      return std::string(image.data.begin(), image.data.end());
    case ImageFormat::Eml: {
      require_complete(image, f);
      std::string out;
      for (int b = 0; b < image.g.blocks(); ++b) out += to_hex(image.block(b), kBlockSize) + "\n";
      return out;
    }
    case ImageFormat::Json:
    case ImageFormat::AnyJson: return encode_json(image);
    case ImageFormat::Flipper: return encode_flipper(image);
    case ImageFormat::Mct: return encode_mct(image);
    case ImageFormat::Pm3: return encode_pm3(image);
    case ImageFormat::MctJson: break;
  }
  throw UsageError(std::string("the tool reads ") + format_name(f) +
                   " images but does not write them");
}

CardImage decode_image(const std::string& text, ImageFormat f, const std::string& name,
                       ImageFormat* found) {
  using namespace codec;
  if (f == ImageFormat::AnyJson) f = json_format_of(text);
  if (found) *found = f;
  switch (f) {
    case ImageFormat::Raw:
      if (text.size() != 1024 && text.size() != 4096) {
        throw UsageError("image " + name + ": " + std::to_string(text.size()) +
                         " bytes; a card image has 1024 or 4096");
      }
      return from_bytes(Bytes(text.begin(), text.end()));
    case ImageFormat::Eml: return decode_eml(text, name);
    case ImageFormat::Json:
    case ImageFormat::AnyJson: return decode_json(text, name);
    case ImageFormat::Flipper: return decode_flipper(text, name);
    case ImageFormat::Mct: return decode_mct(text, name);
    case ImageFormat::Pm3: return decode_pm3(parse_json(text, name), name);
    case ImageFormat::MctJson: return decode_mct_json(parse_json(text, name), name);
  }
  throw UsageError(name + ": unknown format");
}

CardImage load_image(const std::string& path, ImageFormat f, ImageFormat* found) {
  return decode_image(codec::read_file_text(path), f, path, found);
}

void refuse_existing(const std::string& path, bool force, const std::string& force_flag) {
  if (!force && files::exists(path)) {
    throw FileUsageError(path + " exists; give " + force_flag + " to overwrite it");
  }
}

void write_private_file(const std::string& path, const std::string& text, bool force,
                        const std::string& force_flag) {
  std::FILE* f = files::create_private(path, force);
  if (!f) {
    if (errno == EEXIST)
      throw FileUsageError(path + " exists; give " + force_flag + " to overwrite it");
    throw FileFailure("cannot create " + path + ": " + std::strerror(errno));
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) throw FileFailure("writing " + path + " failed");
}

}  // namespace velkar::cardlib
