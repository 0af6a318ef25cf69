// The card part of the C++ wrapper (velkar.hpp): Image owning an image,
// the access helpers, key files, and Reader::dump and Reader::restore
// against the in-process simulator on a real pseudo-terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "sim/simulator.h"
#include "velkar.hpp"

namespace {

using velkar::BlockData;
using velkar::CardError;
using velkar::Image;
using velkar::Key;
using velkar::KeyEntry;
using velkar::Reader;

static_assert(!std::is_copy_constructible_v<Image> && std::is_nothrow_move_constructible_v<Image>);
static_assert(std::is_base_of_v<velkar::Error, CardError>);

const std::string kFixtures = VELKAR_FIXTURES;
constexpr Key kFixtureKeyA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> bytes_of(const std::string& s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

class CardWrapper : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_unique<velkar::sim::Simulator>(velkar::sim::Options{});
    ASSERT_TRUE(sim->start());
    // The fixtures' card in the field.
    fixture_raw = Image::load(kFixtures + "/card-1k.nfc").encode("raw");
    ASSERT_TRUE(sim->load_image(bytes_of(fixture_raw)));
    reader = std::make_unique<Reader>(Reader::open(sim->slave_path(), 9600));
  }

  std::unique_ptr<velkar::sim::Simulator> sim;
  std::unique_ptr<Reader> reader;
  std::string fixture_raw;
};

// An image loaded from the .nfc fixture, saved as raw, equals the card:
// the one the simulator holds and the one a dump reads.
TEST_F(CardWrapper, NfcFixtureSavedAsRawEqualsTheCardDumped) {
  std::vector<int> sectors;
  velkar::DumpResult d = reader->dump({{kFixtureKeyA, -1}}, 0, 3, [&](const rf_dump_sector& s) {
    sectors.push_back(s.sector);
    return true;
  });
  ASSERT_EQ(d.result, RF_OK) << d.message;
  EXPECT_EQ(sectors.size(), 16u);
  EXPECT_TRUE(d.image.complete());
  EXPECT_EQ(d.image.encode("raw"), fixture_raw);
  EXPECT_EQ(bytes_of(fixture_raw), sim->image());
  // Saved in its own format, the dump is the fixture again.
  EXPECT_EQ(d.image.encode("flipper"), file_bytes(kFixtures + "/card-1k.nfc"));
  ASSERT_TRUE(d.image.card());
  EXPECT_EQ(d.image.card()->serial, sim->card_serial());
}

TEST_F(CardWrapper, AHookThatSaysStopEndsTheDumpWithWhatWasRead) {
  velkar::DumpResult d = reader->dump({{kFixtureKeyA, -1}}, 0, 3,
                                      [](const rf_dump_sector& s) { return s.sector < 1; });
  EXPECT_EQ(d.result, RF_CARD_STOPPED);
  EXPECT_TRUE(d.image.block(7).has_value());
  EXPECT_FALSE(d.image.block(8).has_value());
  EXPECT_EQ(d.image.gaps().size(), 14u);
}

TEST_F(CardWrapper, RestoreWritesWhatDiffersAndRefusesAnotherCardsImage) {
  Image image = Image::decode(fixture_raw, "raw");
  BlockData changed{};
  changed.fill(0x5A);
  image.set_block(9, changed);
  std::vector<int> written;
  reader->restore(image, {{kFixtureKeyA, -1}}, 0, 3, [&](const rf_restore_event& e) {
    if (e.kind == RF_RESTORE_WRITTEN) written.push_back(e.block);
    return true;
  });
  EXPECT_EQ(written, std::vector<int>{9});
  EXPECT_TRUE(std::equal(changed.begin(), changed.end(), sim->image().begin() + 16 * 9));

  // Block 0 of another card: refused before anything is written.
  BlockData b0 = *image.block(0);
  b0[0] ^= 1;
  b0[4] ^= 1;
  image.set_block(0, b0);
  changed.fill(0x11);
  image.set_block(9, changed);
  try {
    reader->restore(image, {{kFixtureKeyA, -1}}, RF_RESTORE_STRICT_SERIAL);
    FAIL() << "another card's image was restored";
  } catch (const CardError& e) {
    EXPECT_EQ(e.code(), RF_FAIL);
    EXPECT_NE(std::string(e.what()).find("taken from card"), std::string::npos) << e.what();
  }
  EXPECT_EQ(sim->image()[16 * 9], 0x5A);
}

// The authentications a restore sends, counted from the frames: each
// sector of an image the card already holds takes exactly one when the
// right key A is among the keys, whatever else is given beside it. A key
// B tried in the key A slot first costs a refusal (and the reader's
// failure pause) per sector.
struct AuthCount {
  std::atomic<int> auths{0};
  std::atomic<int> b_as_a{0};  // key B bytes loaded as a key A
  static void VELKAR_CALL hook(void* context, int direction, int, const unsigned char* bytes,
                               int length, rf_time_ns) {
    auto& c = *static_cast<AuthCount*>(context);
    if (direction != RF_TRACE_SENT || length < 3) return;
    if (bytes[2] == 0x09) ++c.auths;
    if (bytes[2] == 0x05 && length >= 6 && bytes[3] == RF_KEY_A && bytes[5] == 0xB0) ++c.b_as_a;
  }
};

TEST_F(CardWrapper, RestoreOpensEachSectorWithOneAuthenticationWhenKeyAIsGiven) {
  Image image = Image::load(kFixtures + "/card-1k.nfc");
  std::vector<KeyEntry> by_sector;  // each sector's key A and key B, as a binding gives them
  for (int s = 0; s < 16; ++s) {
    const BlockData t = *image.block(4 * s + 3);
    Key a{}, b{};
    std::copy(t.begin(), t.begin() + 6, a.begin());
    std::copy(t.begin() + 10, t.end(), b.begin());
    by_sector.push_back({a, s});
    by_sector.push_back({b, s});
  }
  const struct {
    const char* name;
    std::vector<KeyEntry> keys;
  } cases[] = {
      {"the right key A alone", {{kFixtureKeyA, -1}}},
      {"each sector's keys A and B", by_sector},
      {"no keys: the image's own", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthCount count;
    ASSERT_EQ(rf_set_trace(&AuthCount::hook, &count, RF_TRACE_KEYS), RF_OK);
    try {
      reader->restore(image, c.keys);
    } catch (const CardError& e) {
      ADD_FAILURE() << e.what();
    }
    rf_set_trace(nullptr, nullptr, 0);
    EXPECT_EQ(count.auths.load(), 16);
    EXPECT_EQ(count.b_as_a.load(), 0);
    EXPECT_EQ(bytes_of(fixture_raw), sim->image());
  }
}

// What the library says names its own flags, never the tool's options.
TEST_F(CardWrapper, MessagesNameTheLibrarysFlags) {
  Image image = Image::decode(fixture_raw, "raw");
  BlockData b0 = *image.block(0);
  b0[15] ^= 0xFF;  // maker's data: the serial and its check byte stay
  image.set_block(0, b0);
  std::string note;
  // Block 0 is compared only with the trailers.
  reader->restore(image, {{kFixtureKeyA, -1}}, RF_RESTORE_ALL, 3, [&](const rf_restore_event& e) {
    if (e.kind == RF_RESTORE_NOTE && e.block == 0) note = e.text;
    return true;
  });
  EXPECT_NE(note.find("RF_RESTORE_BLOCK0 writes it"), std::string::npos) << note;
  EXPECT_EQ(note.find("--"), std::string::npos) << note;

  char path[] = "/tmp/velkar-card-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  try {
    image.save(path, "raw");
    ADD_FAILURE() << "an existing file was replaced";
  } catch (const CardError& e) {
    EXPECT_EQ(e.code(), RF_IMAGE_FILE);
    EXPECT_NE(std::string(e.what()).find("give RF_SAVE_FORCE to overwrite it"), std::string::npos)
        << e.what();
  }
  std::remove(path);
}

TEST(CardImage, BlocksKeysAndGapsOfAnImageMadeInCode) {
  Image image(4);
  EXPECT_EQ(image.size_kib(), 4);
  EXPECT_EQ(image.blocks(), 256);
  EXPECT_EQ(image.sectors(), 40);
  EXPECT_EQ(image.format(), "");
  EXPECT_FALSE(image.block(3));
  BlockData t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<unsigned char>(i);
  image.set_block(3, t);
  EXPECT_EQ(image.key(0, RF_KEY_B), (Key{10, 11, 12, 13, 14, 15}));
  image.set_key(0, RF_KEY_A, std::nullopt);
  EXPECT_FALSE(image.key(0, RF_KEY_A));
  EXPECT_EQ(image.gaps().front(), "sector 0: 3 blocks not read, key A unknown");
  EXPECT_THROW(image.encode("raw"), CardError);
  EXPECT_EQ(image.encode("raw", 0xEE).size(), 4096u);
  EXPECT_THROW(image.block(256), velkar::Error);
  Image moved = std::move(image);
  EXPECT_EQ(moved.size_kib(), 4);
}

TEST(CardImage, ALoadThatFailsNamesTheLine) {
  try {
    (void)Image::decode("+Sector: 0\nnot hex\n", "", "dump.mct");
    FAIL();
  } catch (const CardError& e) {
    EXPECT_EQ(e.code(), RF_IMAGE_BAD);
    EXPECT_NE(std::string(e.what()).find("dump.mct line 2"), std::string::npos) << e.what();
  }
}

TEST(CardAccess, DecodeEncodeAndWords) {
  EXPECT_EQ(velkar::access::decode({0xFF, 0x07, 0x80}), (velkar::Conditions{0, 0, 0, 1}));
  EXPECT_FALSE(velkar::access::decode({0xFF, 0x07, 0x81}));
  EXPECT_EQ(velkar::access::encode({0, 0, 0, 1}), (velkar::AccessBytes{0xFF, 0x07, 0x80}));
  EXPECT_EQ(velkar::access::words(4, 0), "read=AB write=B increment=- decrement=-");
  EXPECT_EQ(velkar::access::parse("read=AB write=B increment=- decrement=-", 0), 4);
  EXPECT_THROW(velkar::access::parse("read=AB", 0), CardError);
}

TEST(CardKeys, AKeyFileGivesItsKeysAndWarningsWithoutTheKey) {
  std::vector<std::string> warnings;
  const auto keys =
      velkar::parse_keys("# keys\nA0A1A2A3A4A5\tMAD\nFFFFFFFFFFFF\n", "k.dic", &warnings);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].key, kFixtureKeyA);
  EXPECT_EQ(keys[0].sector, -1);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("line 2"), std::string::npos) << warnings[0];
  EXPECT_EQ(warnings[0].find("A0A1"), std::string::npos) << warnings[0];
  // proxmark3's binary key file: each key marked with its sector.
  const auto binary = velkar::load_keys(kFixtures + "/hf-mf-DEADBEEF-key.bin");
  ASSERT_EQ(binary.size(), 32u);
  EXPECT_EQ(binary[17].sector, 1);
  EXPECT_THROW(velkar::load_keys(kFixtures + "/no-such.dic"), CardError);
}

}  // namespace
