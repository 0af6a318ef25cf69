// The card's layout (1 KiB: 16 sectors of 4 blocks; 4 KiB: 32 sectors of 4
// and 8 of 16), what a card image holds (blocks, and the sector keys known
// or marked unknown), and the image files: raw (.bin, .mfd), .eml, velkar's
// JSON, and the field's other tools' formats (Flipper .nfc, MIFARE Classic
// Tool .mct and its JSON export, proxmark3 JSON). The codecs are pure
// functions over text: they print nothing and report what is wrong as
// exceptions that the tool turns into messages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cardlib/text.h"

namespace velkar::cardlib {

constexpr int kBlockSize = 16;

using Key = std::array<std::uint8_t, 6>;

struct Geometry {
  bool four_k = false;

  int blocks() const { return four_k ? 256 : 64; }
  int sectors() const { return four_k ? 40 : 16; }
  std::size_t image_size() const { return static_cast<std::size_t>(blocks()) * kBlockSize; }
  int sector_of(int block) const { return block < 128 ? block / 4 : 32 + (block - 128) / 16; }
  int first_block(int sector) const { return sector < 32 ? sector * 4 : 128 + (sector - 32) * 16; }
  int blocks_in(int sector) const { return sector < 32 ? 4 : 16; }
  int trailer_of(int sector) const { return first_block(sector) + blocks_in(sector) - 1; }
  bool is_trailer(int block) const { return block == trailer_of(sector_of(block)); }
  // The access group (0 to 2, or 3 for the trailer) that rules `block`.
  int group_of(int block) const {
    const int i = block - first_block(sector_of(block));
    return blocks_in(sector_of(block)) == 4 ? i : (i == 15 ? 3 : i / 5);
  }
  std::string name() const { return four_k ? "4 KiB" : "1 KiB"; }
};

// What the card answered when it was taken up.
struct CardInfo {
  std::uint16_t answer_word = 0;
  std::uint32_t serial = 0;
  std::uint8_t answer_byte = 0;
};

// The card serial number as the card sends it: its bytes in wire order.
std::string serial_text(std::uint32_t serial);

// Checks a block number given on the command line against the card's size.
int parse_block(const std::string& text, const Geometry& g);

// A card's memory as far as it is known. A trailer's key bytes hold the
// key when it is known and zeros when not; `key_a`/`key_b` say which. For
// a trailer, `known` says whether its access bytes and user byte (6-9) are
// known, which is apart from its keys.
struct CardImage {
  explicit CardImage(Geometry geometry = {});

  Geometry g;
  Bytes data;                                    // every block; unknown ones zero
  std::vector<bool> known;                       // per block: its bytes are known
  std::vector<std::optional<Key>> key_a, key_b;  // per sector
  std::optional<CardInfo> card;                  // the card's answers, when known

  std::uint8_t* block(int b) { return data.data() + static_cast<std::size_t>(b) * kBlockSize; }
  const std::uint8_t* block(int b) const {
    return data.data() + static_cast<std::size_t>(b) * kBlockSize;
  }
  // Sets a key, also in the trailer's bytes.
  void set_key(int sector, bool key_b_, const std::optional<Key>& key);
  bool complete() const;
  // What is missing, one entry a sector: "sector 1: key A unknown".
  std::vector<std::string> gaps() const;
};

// Json is velkar's own; AnyJson is a .json file whose content tells which
// JSON it is (velkar's, proxmark3's or MIFARE Classic Tool's), written as
// velkar's.
enum class ImageFormat { Raw, Eml, Json, AnyJson, Flipper, Mct, Pm3, MctJson };
const char* format_name(ImageFormat f);

// The format named by an option (raw, bin, mfd, dump, eml, json, flipper,
// nfc, mct, pm3, mct-json), else by the file's extension. Throws
// UsageError when neither names one, in the words of the option the user
// may give, `named_by` ("--in-format"; null where the command has none).
ImageFormat image_format(const std::string& path, const std::string& format_option,
                         const char* named_by = nullptr);

// The JSON format `text` holds, told by its content: "Created" and
// "FileType" name the other tools' files; anything else is velkar's.
ImageFormat json_format_of(const std::string& text);

// Whether the format can say that a block or a key is unknown.
inline bool marks_unknown(ImageFormat f) {
  return f != ImageFormat::Raw && f != ImageFormat::Eml && f != ImageFormat::Pm3;
}

// Whether the tool writes the format (MIFARE Classic Tool's JSON is read
// only).
inline bool writable(ImageFormat f) { return f != ImageFormat::MctJson; }

// `image` with every unknown byte (unread blocks, unknown keys, unknown
// access bytes) set to `fill`: complete, for a format that cannot mark
// gaps, when the user says what goes there.
CardImage filled_image(const CardImage& image, std::uint8_t fill);

// The file's bytes for `image`; throws Failure when the format cannot hold
// what the image does not know.
std::string encode_image(const CardImage& image, ImageFormat f);

// Reads an image from `text`; throws UsageError naming `name` and the line
// or field that is wrong. `found`, when given, gets the format read
// (AnyJson resolved by the content).
CardImage decode_image(const std::string& text, ImageFormat f, const std::string& name,
                       ImageFormat* found = nullptr);

// Reads an image file; a missing, unreadable or malformed file is a
// UsageError.
CardImage load_image(const std::string& path, ImageFormat f, ImageFormat* found = nullptr);

// Throws UsageError when `path` exists and `force` is not set, so that the
// check runs before any card work; the message names `force_flag`, the
// caller's word for forcing.
void refuse_existing(const std::string& path, bool force, const std::string& force_flag);

// Writes `text` to `path`, readable by its owner only (an image holds
// keys). Without `force` the file is created only if it does not exist
// (checked atomically; the refusal names `force_flag`); throws Failure
// when writing fails.
void write_private_file(const std::string& path, const std::string& text, bool force,
                        const std::string& force_flag);

}  // namespace velkar::cardlib
