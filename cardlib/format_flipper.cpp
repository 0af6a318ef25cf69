// Flipper Zero's .nfc file of a MIFARE Classic card (file version 4, data
// format version 2), as described in the formats of the field's tools
// gathered for this project: "Key: value" lines, '#' comments, the card's
// answers (ATQA most significant byte first, the reverse of block 0's
// order), then "Block N:" with 16 bytes, "??" for a byte not known.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <vector>

#include "cardlib/codec.h"
#include "cardlib/errors.h"

namespace velkar::cardlib::codec {

namespace {

// "DE AD ?? EF" as text with '?' for each unknown digit ("DEAD??EF"), or
// an error naming `where` when it is not `n` such tokens.
std::string byte_tokens(const std::string& value, std::size_t n, const std::string& where,
                        const char* what) {
  std::istringstream in(value);
  std::string token, out;
  std::size_t count = 0;
  while (in >> token) {
    const bool hex = token.size() == 2 && std::all_of(token.begin(), token.end(), [](char c) {
                       return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                     });
    // A half-known byte such as "A?" is refused, so in the result the two characters of a byte are
    // either both digits or both '?'.
    if (!hex && token != "??") {
      throw UsageError(where + ": " + what +
                       " is bytes of 2 hex digits or ??, separated by spaces");
    }
    out += token;
    ++count;
  }
  // The count is compared after the loop, so a malformed token is reported before a wrong number
  // of tokens.
  if (count != n) {
    throw UsageError(where + ": " + what + " has " + std::to_string(n) + " bytes, got " +
                     std::to_string(count));
  }
  return out;
}

// For fields that must be known in full. The size given to parse_hex comes from the digits
// themselves, because byte_tokens has already checked the count.
Bytes known_bytes(const std::string& digits, const std::string& where, const char* what) {
  if (digits.find('?') != std::string::npos) throw UsageError(where + ": " + what + " unknown");
  return parse_hex(digits, digits.size() / 2, where);
}

// Expects an even number of characters and puts a space before each pair but the first: "DEADBEEF"
// gives "DE AD BE EF".
std::string spaced(const std::string& digits) {
  std::string out;
  for (std::size_t i = 0; i < digits.size(); i += 2) out += (i ? " " : "") + digits.substr(i, 2);
  return out;
}

}  // namespace

// Takes the lines in file order. The Filetype line must come first, and the type line must come
// before the blocks because it fixes the size of the image and of seen. UID, ATQA and SAK are only
// collected on the way; they become the image's card after the last line, so their place in the
// file does not matter.
CardImage decode_flipper(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  bool filetype = false, device = false;
  std::optional<Geometry> g;
  std::optional<CardImage> image;
  Bytes uid, atqa, sak;
  std::vector<bool> seen;
  while (std::getline(in, line)) {
    ++number;
    // getline leaves the '\r' of a CRLF line end, which would otherwise become part of the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::string where = name + " line " + std::to_string(number);
    const auto colon = line.find(':');
    if (colon == std::string::npos) throw UsageError(where + ": expected 'name: value'");
    const std::string key = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    // For a value of spaces only, find_first_not_of gives npos and erase empties the string.
    value.erase(0, value.find_first_not_of(' '));
    if (!filetype) {
      if (key != "Filetype" || value != "Flipper NFC device")
        throw UsageError(where + ": expected 'Filetype: Flipper NFC device' first");
      filetype = true;
    } else if (key == "Version") {
      // Versions 2 and 3 wrote the same fields for these cards.
      if (value != "2" && value != "3" && value != "4")
        throw UsageError(where + ": file version 2 to 4 is read");
    } else if (key == "Device type") {
      if (value != "Mifare Classic")
        throw UsageError(where + ": the device type is not Mifare Classic");
      device = true;
    } else if (key == "UID") {
      // Three lengths are allowed, so the tokens are counted first and that count is handed to
      // byte_tokens, which then checks only their form.
      std::istringstream tokens(value);
      std::size_t n = 0;
      for (std::string t; tokens >> t;) ++n;
      if (n != 4 && n != 7 && n != 10) throw UsageError(where + ": UID is 4, 7 or 10 bytes");
      uid = known_bytes(byte_tokens(value, n, where, "UID"), where, "UID");
    } else if (key == "ATQA") {
      atqa = known_bytes(byte_tokens(value, 2, where, "ATQA"), where, "ATQA");
    } else if (key == "SAK") {
      sak = known_bytes(byte_tokens(value, 1, where, "SAK"), where, "SAK");
    } else if (key == "Mifare Classic type") {
      if (value != "1K" && value != "4K") throw UsageError(where + ": the type is 1K or 4K");
      // Another type line would replace the image and lose the blocks already read into it.
      if (image) throw UsageError(where + ": a second Mifare Classic type");
      g = Geometry{value == "4K"};
      image.emplace(*g);
      seen.assign(static_cast<std::size_t>(g->blocks()), false);
    } else if (key.rfind("Block ", 0) == 0) {
      if (!image) throw UsageError(where + ": a block before 'Mifare Classic type'");
      const int block = static_cast<int>(
          parse_integer(key.substr(6), 0, g->blocks() - 1, where + ": the block number"));
      if (seen[static_cast<std::size_t>(block)])
        throw UsageError(where + ": block " + std::to_string(block) + " a second time");
      seen[static_cast<std::size_t>(block)] = true;
      std::string digits = byte_tokens(value, kBlockSize, where, "a block");
      // A data block is known whole or not at all; a partly unknown one
      // is taken as unknown rather than guessed.
      if (!g->is_trailer(block) && digits.find('?') != std::string::npos)
        digits.assign(2 * kBlockSize, '?');
      for (const auto& [from, n] : {std::pair{0, 12}, std::pair{12, 8}, std::pair{20, 12}}) {
        const auto first = digits.begin() + from;
        if (g->is_trailer(block) && std::find(first, first + n, '?') != first + n)
          std::fill(first, first + n, '?');
      }
      read_block_text(*image, block, digits, '?', where);
    }
    // Other fields (of other data format versions, or comments on the
    // card) say nothing about its memory.
  }
  if (!filetype) throw UsageError(name + ": not a Flipper NFC file (no 'Filetype' line)");
  if (!device) throw UsageError(name + ": field 'Device type' is missing");
  if (!image) throw UsageError(name + ": field 'Mifare Classic type' is missing");
  // The fields make a card only when the UID has 4 bytes and both answers were given. With a
  // longer UID or a missing field the card is taken from block 0, if that is known.
  if (uid.size() == 4 && atqa.size() == 2 && sak.size() == 1) {
    CardInfo c;
    // The first UID byte is the lowest, so "DE AD BE EF" gives 0xEFBEADDE; ATQA below goes the
    // other way, so "00 04" gives 0x0004.
    c.serial = static_cast<std::uint32_t>(uid[0]) | static_cast<std::uint32_t>(uid[1]) << 8 |
               static_cast<std::uint32_t>(uid[2]) << 16 | static_cast<std::uint32_t>(uid[3]) << 24;
    c.answer_word = static_cast<std::uint16_t>(atqa[0] << 8 | atqa[1]);
    c.answer_byte = sak[0];
    image->card = c;
  } else if (image->known[0]) {
    image->card = card_from_block0(image->block(0));
  }
  return *image;
}

std::string encode_flipper(const CardImage& image) {
  const auto card = card_of(image);
  if (!card) {
    throw Failure(
        "a flipper image holds the card's serial number, and this image knows neither the card "
        "nor block 0");
  }
  const std::string serial = serial_text(card->serial);
  // Two bytes with a space take 6 characters including the ending zero, and one byte takes 3. The
  // high byte goes first, as decode_flipper expects.
  char atqa[8], sak[4];
  std::snprintf(atqa, sizeof atqa, "%02X %02X", card->answer_word >> 8, card->answer_word & 0xFFu);
  std::snprintf(sak, sizeof sak, "%02X", card->answer_byte);
  std::string out =
      "Filetype: Flipper NFC device\n"
      "Version: 4\n"
      "# Written by velkar\n"
      "Device type: Mifare Classic\n"
      "# UID, ATQA and SAK of the card\n"
      "UID: " +
      spaced(serial) + "\nATQA: " + atqa + "\nSAK: " + sak +
      "\n"
      "# Mifare Classic data\n"
      "Mifare Classic type: " +
      std::string(image.g.four_k ? "4K" : "1K") +
      "\n"
      "Data format version: 2\n"
      "# Blocks, '?"
      "?' for a byte not known\n";
  // spaced cuts at even offsets, so the two '?' of an unknown byte stay together as one token.
  for (int b = 0; b < image.g.blocks(); ++b) {
    const std::string digits = block_text(image, b, '?');
    out += "Block " + std::to_string(b) + ": " + spaced(digits) + "\n";
  }
  return out;
}

}  // namespace velkar::cardlib::codec
