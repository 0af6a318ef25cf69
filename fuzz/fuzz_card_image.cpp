// Card image files of every format the tool reads (raw .bin/.mfd, .eml,
// JSON), any bytes: reading one either gives an image or a usage error
// (nothing else escapes); an image read is written in each format that can
// hold it, read back the same (blocks, what is known, keys, the card's
// answers), and written again to the same bytes. Raw and .eml refuse an
// image with gaps, and only such an image.
//
// Input: a mode byte (raw, .eml, JSON, or raw cut or padded to a card's
// size), then the file's bytes.
#include <string>

#include "cli/card_image.h"
#include "cli/errors.h"
#include "fuzz/fuzz_input.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const unsigned mode = in.below(4);
  std::string text = in.rest();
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
