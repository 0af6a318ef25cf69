// Card image files of every format the card library reads, any bytes,
// twice over: through the library's C++ (raw .bin/.mfd, .eml, JSON) and
// through the card functions of velkar.h (every format, by name or by
// content). Reading one either gives an image or says the file is bad
// (nothing else escapes); an image read is written in each format that
// can hold it, read back the same (blocks, what is known, keys, the
// card's answers), and written again to the same bytes. A format that
// cannot mark gaps refuses an image with gaps, and only such an image,
// unless a fill byte is given.
//
// Input: a byte of mode (raw, .eml, JSON, or raw cut or padded to a card's
// size) and of the format for the card functions, then the file's bytes.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/card_image.h"
#include "cli/errors.h"
#include "fuzz/fuzz_input.h"
#include "velkar.h"

namespace {

using velkar::fuzz::Input;
namespace cli = velkar::cli;

bool same_card(const std::optional<cli::CardInfo>& a, const std::optional<cli::CardInfo>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->serial == b->serial && a->answer_word == b->answer_word &&
                a->answer_byte == b->answer_byte);
}

bool same(const cli::CardImage& a, const cli::CardImage& b, bool with_card) {
  return a.g.four_k == b.g.four_k && a.data == b.data && a.known == b.known && a.key_a == b.key_a &&
         a.key_b == b.key_b && (!with_card || same_card(a.card, b.card));
}

void round_trip(const cli::CardImage& image, cli::ImageFormat source) {
  for (const auto f : {cli::ImageFormat::Raw, cli::ImageFormat::Eml, cli::ImageFormat::Json}) {
    std::string text;
    try {
      text = cli::encode_image(image, f);
    } catch (const cli::Failure&) {
      // Only a format that cannot mark gaps refuses, and only gaps.
      REQUIRE(!cli::marks_unknown(f) && !image.complete());
      continue;
    }
    REQUIRE(cli::marks_unknown(f) || image.complete());
    const cli::CardImage back = cli::decode_image(text, f, "written");
    // Raw and .eml have no place for the card's answers but block 0; JSON
    // keeps what the image had.
    REQUIRE(same(image, back, f == cli::ImageFormat::Json || !cli::marks_unknown(source)));
    REQUIRE(cli::encode_image(back, f) == text);
  }
}

// The C interface: every format by name, or none (by content).
const char* const kFormats[] = {nullptr, "raw", "eml", "json", "flipper", "mct", "pm3", "mct-json"};
const char* const kWritten[] = {"raw", "eml", "json", "flipper", "mct", "pm3"};

std::string encoded(const rf_image* image, const char* format, int fill, int* result) {
  char message[RF_TEXT_SIZE];
  *result = rf_image_encode(image, format, fill, nullptr, 0, message);
  if (*result < 0) return {};
  std::string out(static_cast<std::size_t>(*result), '\0');
  REQUIRE(rf_image_encode(image, format, fill, reinterpret_cast<unsigned char*>(&out[0]), *result,
                          message) == *result);
  return out;
}

// What an image knows, through the accessors.
std::string known_of(const rf_image* image) {
  std::string out;
  int blocks = 0, sectors = 0;
  REQUIRE(rf_image_geometry(image, &blocks, &sectors) > 0);
  for (int b = 0; b < blocks; ++b) {
    unsigned char data[16];
    const int known = rf_image_block(image, b, data);
    REQUIRE(known == 0 || known == 1);
    out += static_cast<char>(known);
    if (known) out.append(reinterpret_cast<const char*>(data), 16);
  }
  for (int s = 0; s < sectors; ++s) {
    for (const int t : {RF_KEY_A, RF_KEY_B}) {
      unsigned char key[6];
      const int known = rf_image_key(image, s, t, key);
      REQUIRE(known == 0 || known == 1);
      out += static_cast<char>(known);
      if (known) out.append(reinterpret_cast<const char*>(key), 6);
    }
  }
  return out;
}

void through_c(const std::string& text, const char* format) {
  char message[RF_TEXT_SIZE];
  rf_image* image = nullptr;
  const int read =
      rf_image_decode(reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()), format, "image.json", &image, message);
  REQUIRE((read == RF_OK) == (image != nullptr));
  REQUIRE(read == RF_OK || (read == RF_IMAGE_BAD && message[0] != '\0'));
  if (image == nullptr) return;
  const bool complete = rf_image_complete(image) == 1;
  REQUIRE(complete == (rf_image_gap(image, 0, nullptr) == 0));
  for (const char* f : kWritten) {
    const bool marks =
        std::string(f) != "raw" && std::string(f) != "eml" && std::string(f) != "pm3";
    int size = 0;
    std::string out = encoded(image, f, -1, &size);
    bool filled = false;
    if (size == RF_IMAGE_GAPS) {
      // Refused only for what it does not know; a fill byte always does.
      REQUIRE(!complete);
      out = encoded(image, f, 0x00, &size);
      filled = true;
    } else {
      REQUIRE(marks || complete);
    }
    REQUIRE(size >= 0);
    rf_image* back = nullptr;
    const int again_read = rf_image_decode(reinterpret_cast<const unsigned char*>(out.data()), size,
                                           f, "written", &back, message);
    if (again_read != RF_OK) std::fprintf(stderr, "%s written, read back: %s\n", f, message);
    REQUIRE(again_read == RF_OK);
    // Written again, the image read back gives the same bytes; where the
    // format marks gaps (and needed no fill), it knows what the first one
    // knew.
    int again = 0;
    REQUIRE(encoded(back, f, -1, &again) == out);
    if (marks && !filled && std::string(f) != "mct") REQUIRE(known_of(back) == known_of(image));
    rf_image_free(back);
  }
  rf_image_free(image);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  // One byte: the mode in its low two bits, the card functions' format
  // in the next three (the corpus of the modes alone reads by content).
  const unsigned head = in.below(256);
  const unsigned mode = head % 4;
  const char* const c_format = kFormats[(head / 4) % 8];
  std::string text = in.rest();
  through_c(text, c_format);
  cli::ImageFormat f = cli::ImageFormat::Raw;
  if (mode == 1) f = cli::ImageFormat::Eml;
  if (mode == 2) f = cli::ImageFormat::Json;
  if (mode == 3) text.resize(text.size() > 1024 ? 4096 : 1024, '\0');
  cli::CardImage image;
  try {
    image = cli::decode_image(text, f, "image");
  } catch (const cli::UsageError&) {
    return 0;  // a malformed file, said so; anything else thrown is a fault
  }
  round_trip(image, f);
  return 0;
}
