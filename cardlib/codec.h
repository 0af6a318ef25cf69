// What the image codecs share (card_image.cpp and the format_*.cpp files):
// the readers and writers of each format, and the pieces of their work
// that more than one format needs. Pure functions over text: no printing,
// errors as UsageError (a malformed file, naming the line or the field) or
// Failure (an image the format cannot hold).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cardlib/image.h"

namespace velkar::cardlib::codec {

using Json = nlohmann::ordered_json;

// Block 0 holds the serial number, the select answer and the request
// answer: what a file without the card's answers says about the card.
CardInfo card_from_block0(const std::uint8_t* b0);

// The card's answers as the image knows them: its own, else block 0's
// when block 0 is known.
std::optional<CardInfo> card_of(const CardImage& image);

// A complete image from a format that holds every byte and every key.
CardImage from_bytes(const Bytes& bytes);

// Throws Failure naming the gaps when `image` has any: for the formats
// that cannot mark them.
void require_complete(const CardImage& image, ImageFormat f);

// Parses JSON; a syntax error names the line and column, a number too
// large names the field.
Json parse_json(const std::string& text, const std::string& name);

// Reads a trailer's text of 32 characters: each of key A (0-11), the
// access bytes with the user byte (12-19) and key B (20-31) is hex, or the
// same number of `unknown` characters when unknown. A data block is all
// hex or all unknown. Throws UsageError naming `where`.
void read_block_text(CardImage& image, int block, const std::string& text, char unknown,
                     const std::string& where);

// The inverse of read_block_text: hex where known, `unknown` elsewhere.
std::string block_text(const CardImage& image, int block, char unknown);

CardImage decode_json(const std::string& text, const std::string& name);
std::string encode_json(const CardImage& image);

CardImage decode_flipper(const std::string& text, const std::string& name);
std::string encode_flipper(const CardImage& image);

CardImage decode_mct(const std::string& text, const std::string& name);
std::string encode_mct(const CardImage& image);

CardImage decode_pm3(const Json& doc, const std::string& name);
std::string encode_pm3(const CardImage& image);

CardImage decode_mct_json(const Json& doc, const std::string& name);

}  // namespace velkar::cardlib::codec
