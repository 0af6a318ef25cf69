// The image formats of the field's other tools: the fixtures in
// tests/cli/fixtures (written by make_fixtures.py from those tools'
// formats, as gathered for this project) read as the card they describe;
// every format round-trips byte-exact through convert and through a card on
// the simulator; gaps stay gaps; malformed files name their line or field.
#include <string>

#include "cli/card_image.h"
#include "cli/errors.h"
#include "tests/cli/cli_fixture.h"

namespace {

using namespace velkar_cli_test;
namespace cli = velkar::cli;

const std::string kFixtures = VELKAR_FIXTURES;

bool contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// The card the fixtures describe (see make_fixtures.py).
Bytes fixture_card(bool four_k) {
  const int blocks = four_k ? 256 : 64;
  Bytes out;
  for (int b = 0; b < blocks; ++b) {
    const int sector = b < 128 ? b / 4 : 32 + (b - 128) / 16;
    const bool trailer = b < 128 ? b % 4 == 3 : (b - 128) % 16 == 15;
    std::string hex;
    if (b == 0) {
      hex = std::string("DEADBEEF22") + (four_k ? "180200" : "080400") + "6263646566676869";
    } else if (trailer) {
      char t[48];  // room for any int the format may be given
      std::snprintf(t, sizeof t, "A0A1A2A3A4A5FF078069B0B1B2B3B4%02X", sector);
      hex = t;
    }
    if (hex.empty()) {
      for (int i = 0; i < 16; ++i) out.push_back(static_cast<std::uint8_t>((7 * b + i) & 0xFF));
    } else {
      const cli::Bytes bytes = cli::parse_hex(hex, 16, "fixture");
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
  }
  return out;
}

std::string raw_of(const cli::CardImage& image) {
  return cli::encode_image(image, cli::ImageFormat::Raw);
}

std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// In-process: each fixture of the whole card reads as that card.
TEST(ImageFormats, EachToolsFixtureReadsAsTheCardItDescribes) {
  const struct {
    const char* file;
    cli::ImageFormat found;
    bool four_k;
  } cases[] = {
      {"card-1k.nfc", cli::ImageFormat::Flipper, false},
      {"card-4k.nfc", cli::ImageFormat::Flipper, true},
      {"card-1k.mct", cli::ImageFormat::Mct, false},
      {"card-1k-pm3.json", cli::ImageFormat::Pm3, false},
      {"card-1k-pm3-mfcard.json", cli::ImageFormat::Pm3, false},
      {"card-1k-mct.json", cli::ImageFormat::MctJson, false},
      {"card-1k.eml", cli::ImageFormat::Eml, false},
  };
  for (const auto& c : cases) {
    const std::string path = kFixtures + "/" + c.file;
    cli::ImageFormat found = cli::ImageFormat::Raw;
    const cli::CardImage image = cli::load_image(path, cli::image_format(path, ""), &found);
    EXPECT_EQ(found, c.found) << c.file;
    EXPECT_TRUE(image.complete()) << c.file;
    EXPECT_EQ(raw_of(image), as_string(fixture_card(c.four_k))) << c.file;
    ASSERT_TRUE(image.card.has_value()) << c.file;
    EXPECT_EQ(image.card->serial, 0xEFBEADDEu) << c.file;
    // Flipper writes the ATQA most significant byte first, proxmark3 in
    // block 0's order: both are the card's 00 04 (02 00 for 4 KiB).
    EXPECT_EQ(image.card->answer_word, c.four_k ? 0x0002 : 0x0004) << c.file;
    EXPECT_EQ(image.card->answer_byte, c.four_k ? 0x18 : 0x08) << c.file;
  }
}

// Raw to each format and back gives the same bytes; the written file read
// and written again gives the same file.
TEST(ImageFormats, RawRoundTripsThroughEveryWritableFormat) {
  for (const bool four_k : {false, true}) {
    const std::string raw = as_string(fixture_card(four_k));
    const cli::CardImage image = cli::decode_image(raw, cli::ImageFormat::Raw, "raw");
    for (const auto f : {cli::ImageFormat::Flipper, cli::ImageFormat::Mct, cli::ImageFormat::Pm3,
                         cli::ImageFormat::Json, cli::ImageFormat::Eml}) {
      const std::string text = cli::encode_image(image, f);
      const cli::CardImage back = cli::decode_image(text, f, "written");
      EXPECT_EQ(raw_of(back), raw) << cli::format_name(f) << (four_k ? " 4K" : " 1K");
      EXPECT_EQ(cli::encode_image(back, f), text) << cli::format_name(f);
    }
  }
}

// The partial fixtures: what each says is unknown is unknown, and stays so
// through every format that marks gaps.
TEST(ImageFormats, PartialImagesKeepTheirGaps) {
  const std::vector<std::string> nfc_gaps = {
      "sector 1: 1 block not read", "sector 2: key B unknown", "sector 3: access bytes unknown"};
  std::vector<std::string> mct_gaps = nfc_gaps;
  mct_gaps.push_back("sector 7: not read");
  const struct {
    const char* file;
    std::vector<std::string> gaps;
  } cases[] = {{"partial-1k.nfc", nfc_gaps}, {"partial-1k.mct", mct_gaps}};
  const Bytes card = fixture_card(false);
  for (const auto& c : cases) {
    const std::string path = kFixtures + "/" + c.file;
    const cli::CardImage image = cli::load_image(path, cli::image_format(path, ""));
    EXPECT_EQ(image.gaps(), c.gaps) << c.file;
    // What is known is the card's, byte for byte.
    for (int b = 0; b < 64; ++b) {
      if (!image.known[static_cast<std::size_t>(b)] || b % 4 == 3) continue;
      EXPECT_TRUE(std::equal(image.block(b), image.block(b) + 16, card.begin() + b * 16)) << b;
    }
    for (const auto f :
         {cli::ImageFormat::Flipper, cli::ImageFormat::Mct, cli::ImageFormat::Json}) {
      const std::string text = cli::encode_image(image, f);
      const cli::CardImage back = cli::decode_image(text, f, "written");
      EXPECT_EQ(back.gaps(), c.gaps) << c.file << " as " << cli::format_name(f);
      EXPECT_EQ(back.data, image.data) << c.file << " as " << cli::format_name(f);
      EXPECT_EQ(cli::encode_image(back, f), text) << c.file << " as " << cli::format_name(f);
    }
    // Formats without a mark for unknown refuse it, naming the gaps.
    for (const auto f : {cli::ImageFormat::Raw, cli::ImageFormat::Eml, cli::ImageFormat::Pm3}) {
      try {
        (void)cli::encode_image(image, f);
        ADD_FAILURE() << c.file << " written as " << cli::format_name(f);
      } catch (const cli::Failure& e) {
        EXPECT_TRUE(contains(e.what(), "sector 2: key B unknown")) << e.what();
      }
    }
  }
  const std::string mct_json = kFixtures + "/partial-1k-mct.json";
  const cli::CardImage two = cli::load_image(mct_json, cli::image_format(mct_json, ""));
  EXPECT_EQ(two.gaps().size(), 14u);
  EXPECT_TRUE(two.known[7] && !two.known[8]);
}

// velkar's JSON never writes an unknown key as zeros in "blocks", and reads
// the files of its first form.
TEST(ImageFormats, VelkarJsonKeepsUnknownKeysOutOfBlocks) {
  const std::string path = kFixtures + "/partial-1k.nfc";
  const cli::CardImage image = cli::load_image(path, cli::ImageFormat::Flipper);
  const std::string text = cli::encode_image(image, cli::ImageFormat::Json);
  EXPECT_TRUE(contains(text, "\"format_version\": 2")) << text;
  EXPECT_TRUE(contains(text, "\"11\": null")) << "the trailer of an unknown key B is in blocks";
  EXPECT_TRUE(contains(text, "\"access_bytes\": \"FF078069\"")) << text;
  const cli::CardImage back = cli::decode_image(text, cli::ImageFormat::Json, "v2");
  EXPECT_TRUE(back.known[11]);
  EXPECT_FALSE(back.key_b[2].has_value());

  // The first form: no version, the trailer in blocks with zeros for the
  // unknown key and key_b null beside it.
  std::string old = text;
  old.replace(old.find("\"format_version\": 2,\n"), 21, "");
  old.replace(old.find("\"11\": null"), 10, "\"11\": \"A0A1A2A3A4A5FF078069000000000000\"");
  for (std::size_t at; (at = old.find("\"access_bytes\"")) != std::string::npos;)
    old.erase(at, old.find('\n', at) - at + 1);
  const cli::CardImage first = cli::decode_image(old, cli::ImageFormat::Json, "v1");
  EXPECT_EQ(first.gaps(), image.gaps());
  EXPECT_EQ(cli::encode_image(first, cli::ImageFormat::Json), text);
}

// A malformed file of each format is a usage error naming its line or
// field.
TEST(ImageFormats, MalformedFilesNameTheLineOrField) {
  const std::string nfc = read_file(kFixtures + "/card-1k.nfc");
  const std::string mct = read_file(kFixtures + "/card-1k.mct");
  const std::string pm3 = read_file(kFixtures + "/card-1k-pm3.json");
  const std::string mctj = read_file(kFixtures + "/card-1k-mct.json");
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const struct {
    cli::ImageFormat f;
    std::string text, message;
  } cases[] = {
      {cli::ImageFormat::Flipper, replaced(nfc, "Filetype: Flipper NFC device", "Filetype: X"),
       "f line 1: expected 'Filetype: Flipper NFC device' first"},
      {cli::ImageFormat::Flipper, replaced(nfc, "type: 1K", "type: 2K"), "f line 10: the type"},
      {cli::ImageFormat::Flipper, replaced(nfc, "Block 5: 23", "Block 5: 2G"),
       "f line 18: a block is bytes of 2 hex digits"},
      {cli::ImageFormat::Flipper, replaced(nfc, "Block 5: 23 ", "Block 5: "),
       "f line 18: a block has 16 bytes, got 15"},
      {cli::ImageFormat::Flipper, replaced(nfc, "Block 5:", "Block 64:"), "f line 18: the block"},
      {cli::ImageFormat::Flipper, replaced(nfc, "Block 5:", "Block 4:"),
       "f line 18: block 4 a second time"},
      {cli::ImageFormat::Flipper, replaced(nfc, "Device type: Mifare Classic", "Device type: NTAG"),
       "f line 4: the device type"},
      {cli::ImageFormat::Mct, replaced(mct, "+Sector: 1\n", "+Sector: 1\nAB\n"),
       "f line 7: a block is 32 characters, got 2"},
      {cli::ImageFormat::Mct, replaced(mct, "A0A1A2A3A4A5FF", "A0A1A2A3A4--FF"),
       "f line 5: key A is 12 hex digits, or 12 '-'"},
      {cli::ImageFormat::Mct, replaced(mct, "+Sector: 1\n1C1D", "+Sector: 1\n--1D"),
       "f line 7: a block is 32 hex digits"},
      {cli::ImageFormat::Mct, replaced(mct, "+Sector: 2\n", ""),
       "f line 11: sector 1 has 4 blocks"},
      {cli::ImageFormat::Mct, replaced(mct, "+Sector: 2", "+Sector: 1"),
       "f line 11: sector 1 a second time"},
      {cli::ImageFormat::Mct, "0000\n", "f line 1: expected '+Sector: N'"},
      {cli::ImageFormat::Pm3, replaced(pm3, "\"mfc v2\"", "\"mfu\""), "f: field FileType"},
      {cli::ImageFormat::Pm3, replaced(pm3, "\"5\": \"23", "\"5\": \"2Z"),
       "f: field blocks.5: 'Z'"},
      {cli::ImageFormat::Pm3, replaced(pm3, "\"63\":", "\"x\":"), "f: field blocks.63 is missing"},
      {cli::ImageFormat::Pm3, replaced(pm3, "\"ATQA\": \"0400\"", "\"ATQA\": \"04\""),
       "f: field Card.ATQA"},
      {cli::ImageFormat::Pm3, replaced(pm3, "\"blocks\": {", "\"blocks\": {,"), "f line 9"},
      {cli::ImageFormat::MctJson, replaced(mctj, "\"7\": \"A0", "\"7\": \"Z0"),
       "f: field blocks.7: key A is 12 hex digits"},
      {cli::ImageFormat::MctJson, replaced(mctj, "\"7\":", "\"300\":"), "f: field blocks.300"},
  };
  for (const auto& c : cases) {
    try {
      (void)cli::decode_image(c.text, c.f, "f");
      ADD_FAILURE() << "read: " << c.message;
    } catch (const cli::UsageError& e) {
      EXPECT_TRUE(contains(e.what(), c.message)) << e.what() << "\nexpected: " << c.message;
      // An image's trailers hold keys: no message quotes a line.
      EXPECT_FALSE(contains(e.what(), "A0A1A2A3A4")) << e.what();
    }
  }
}

// Through the tool: JSON told apart by content, the format options, the
// fill, and refusals that exit 2.
using CliFormats = Cli;

TEST_F(CliFormats, ConvertTellsJsonByContentAndFillsOnlyWhenTold) {
  const std::string raw = dir + "/c.bin";
  const Result pm = run({"--json", "convert", kFixtures + "/card-1k-pm3-mfcard.json", raw}, false);
  ASSERT_EQ(pm.status, 0) << pm.err;
  EXPECT_EQ(json(pm.out, "(d['from'], d['to'], d['filled'])"), "('pm3', 'raw', None)");
  EXPECT_EQ(read_bytes(raw), fixture_card(false));
  // --in-format overrides: the same file read as velkar's JSON lacks its
  // fields.
  const Result forced = run(
      {"convert", "--in-format", "json", kFixtures + "/card-1k-pm3.json", dir + "/x.bin"}, false);
  EXPECT_EQ(forced.status, 2);
  EXPECT_TRUE(contains(forced.err, "field sectors is missing")) << forced.err;
  // --out-format pm3 on a .json name writes proxmark3's file.
  ASSERT_EQ(run({"convert", "--out-format", "pm3", raw, dir + "/p.json"}, false).status, 0);
  EXPECT_EQ(json(read_file(dir + "/p.json"), "(d['FileType'], d['Card']['ATQA'])"),
            "('mfc v2', '0400')");

  const std::string partial = kFixtures + "/partial-1k.mct";
  for (const std::string out : {"p.bin", "p.eml", "p3.json"}) {
    std::vector<std::string> args{"convert", partial, dir + "/" + out};
    if (out == "p3.json") args.insert(args.begin() + 1, {"--out-format", "pm3"});
    const Result r = run(args, false);
    EXPECT_EQ(r.status, 2) << out;
    EXPECT_TRUE(contains(r.err, "sector 7: not read")) << r.err;
    EXPECT_TRUE(contains(r.err, "--fill-unknown")) << r.err;
    EXPECT_FALSE(std::ifstream(dir + "/" + out).good()) << out;
  }
  const Result filled = run({"convert", "--fill-unknown", "ff", partial, dir + "/f.bin"}, false);
  ASSERT_EQ(filled.status, 0) << filled.err;
  EXPECT_TRUE(contains(filled.out, "unknown bytes filled with FF")) << filled.out;
  EXPECT_TRUE(contains(filled.out, "sector 2: key B unknown")) << filled.out;
  Bytes expected = fixture_card(false);
  std::fill(expected.begin() + 5 * 16, expected.begin() + 6 * 16, 0xFF);             // block 5
  std::fill(expected.begin() + 11 * 16 + 10, expected.begin() + 12 * 16, 0xFF);      // key B of 2
  std::fill(expected.begin() + 15 * 16 + 6, expected.begin() + 15 * 16 + 10, 0xFF);  // access 3
  std::fill(expected.begin() + 28 * 16, expected.begin() + 32 * 16, 0xFF);           // sector 7
  EXPECT_EQ(read_bytes(dir + "/f.bin"), expected);
  // To a format that marks gaps the fill is not used, and the gaps stay.
  const Result kept = run({"convert", "--fill-unknown", "00", partial, dir + "/k.nfc"}, false);
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_TRUE(contains(kept.out, "--fill-unknown not used")) << kept.out;
  EXPECT_EQ(cli::load_image(dir + "/k.nfc", cli::ImageFormat::Flipper).gaps(),
            cli::load_image(partial, cli::ImageFormat::Mct).gaps());
  EXPECT_EQ(run({"convert", raw, dir + "/m.json", "--out-format", "mct-json"}, false).status, 2);
  EXPECT_EQ(run({"convert", "--fill-unknown", "0", partial, dir + "/g.bin"}, false).status, 2);
}

// Through a card: the fixture written onto the simulator's card and dumped
// again in its own format is the same file (proxmark3's, whose comments
// and "Created" velkar does not copy, the same card). One ctest entry a
// format: a restore takes a while.
struct CardCase {
  const char* file;
  const char* format;  // for dump's --format where the name does not say
};

void PrintTo(const CardCase& c, std::ostream* os) { *os << c.file; }

class CliFormatsCard : public Cli, public ::testing::WithParamInterface<CardCase> {};

TEST_P(CliFormatsCard, RoundTripsThroughACard) {
  const CardCase& c = GetParam();
  const Bytes card = fixture_card(false);
  // A card with the fixture's block 0 and transport keys everywhere.
  Bytes blank = card;
  const std::uint8_t transport[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07,
                                      0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  for (int b = 1; b < 64; ++b) {
    for (int i = 0; i < 16; ++i)
      blank[static_cast<std::size_t>(b * 16 + i)] = b % 4 == 3 ? transport[i] : 0;
  }
  ASSERT_TRUE(sim.load_image(blank));
  sim.set_card_serial(0xEFBEADDEu);
  const std::string fixture = kFixtures + "/" + c.file;
  // The blank card's key first, so that no wrong key is tried.
  const Result r = run({"restore", "--all", "--key", "FFFFFFFFFFFF", fixture});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sim.image(), card);
  // The dump opens every sector with proxmark3's binary key file.
  const std::string out = dir + "/" + c.file;
  std::vector<std::string> args{"dump", "--keys", kFixtures + "/hf-mf-DEADBEEF-key.bin", "-o", out};
  if (*c.format) args.insert(args.end(), {"--format", c.format});
  const Result d = run(args);
  ASSERT_EQ(d.status, 0) << d.err;
  const std::string name = c.file;
  if (name == "card-1k.eml" || name == "card-1k-pm3.json") {
    EXPECT_EQ(raw_of(cli::load_image(out, cli::image_format(out, c.format))), as_string(card));
  } else {
    EXPECT_EQ(read_file(out), read_file(fixture));
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, CliFormatsCard,
                         ::testing::Values(CardCase{"card-1k.nfc", ""}, CardCase{"card-1k.mct", ""},
                                           CardCase{"card-1k.eml", ""},
                                           CardCase{"card-1k-pm3.json", "pm3"}),
                         [](const ::testing::TestParamInfo<CardCase>& i) {
                           return i.param.format[0] ? std::string(i.param.format)
                                                    : std::string(i.param.file).substr(8, 3);
                         });

TEST_F(CliFormats, FourKFlipperFileRoundTripsThroughACard) {
  velkar::sim::Options o;
  o.four_k = true;
  o.serial = 0xEFBEADDEu;
  velkar::sim::Simulator big(o);
  ASSERT_TRUE(big.start());
  device = big.slave_path();
  const Bytes card = fixture_card(true);
  ASSERT_TRUE(big.load_image(card));
  const std::string out = dir + "/card.nfc";
  const Result d = run({"dump", "--keys", kFixtures + "/keys4k.dic", "-o", out});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(read_file(out), read_file(kFixtures + "/card-4k.nfc"));
  // And back onto the card from the file.
  Bytes other = card;
  for (int b = 1; b < 256; ++b)
    if (!(b < 128 ? b % 4 == 3 : (b - 128) % 16 == 15))
      other[static_cast<std::size_t>(b * 16)] ^= 0x5A;
  ASSERT_TRUE(big.load_image(other));
  const Result r =
      run({"restore", "--keys", kFixtures + "/keys4k.dic", kFixtures + "/card-4k.nfc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(big.image(), card);
  big.stop();
}

}  // namespace
