// restore against the simulator on cards whose sectors have keys and
// access conditions of their own: the order the conditions allow, block
// 0, --dry-run and another card's image.
#include <string>

#include "tests/cli/cli_fixture.h"

namespace {

using namespace velkar_cli_test;

void set_trailer(Bytes& image, int sector, const std::string& hex) {
  for (std::size_t i = 0; i < 16; ++i)
    image[static_cast<std::size_t>(sector * 4 + 3) * 16 + i] =
        static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
}

bool contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

class CliRestore : public Cli {
 protected:
  // The card: sector 1 with keys A0.. and B0.. and the conditions
  // `access`; a fresh-card image with the test pattern to restore; an
  // image of the card that knows its keys, for --keys-from.
  void prepare(const std::string& access) {
    Bytes card = sim.image();
    set_trailer(card, 1, "A0A1A2A3A4A5" + access + "B0B1B2B3B4B5");
    ASSERT_TRUE(sim.load_image(card));
    before = card;
    fresh = patterned_image();
    set_trailer(fresh, 1, "FFFFFFFFFFFFFF078069FFFFFFFFFFFF");
    write_bytes(dir + "/fresh.bin", fresh);
    write_bytes(dir + "/keys.bin", card);
  }
  Bytes before, fresh;
};

// Which key the card's conditions let write the data (and the trailer),
// and which the new trailer lets read it back: one run, exit 0.
struct OrderCase {
  const char* name;
  const char* access;  // bytes 6 to 9 of sector 1's trailer on the card
};

class CliRestoreOrder : public CliRestore, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(CliRestoreOrder, OneRunWritesEverySectorInTheOrderTheCardAllows) {
  prepare(GetParam().access);
  const Result r =
      run({"--json", "restore", "--all", "--keys-from", dir + "/keys.bin", dir + "/fresh.bin"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(json(r.out, "d['ok']"), "True");
  EXPECT_EQ(json(r.out, "len(d['failed'])"), "0");
  const Bytes after = sim.image();
  EXPECT_TRUE(after == fresh) << "the card does not equal the image";
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + 16, before.begin())) << "block 0 changed";
}

INSTANTIATE_TEST_SUITE_P(Conditions, CliRestoreOrder,
                         ::testing::Values(
                             // data write=B, trailer: access and keys written by key B
                             OrderCase{"DataAndTrailerByKeyBOnly", "78778869"},
                             // data read and written by key B only; trailer by key B
                             OrderCase{"EverythingByKeyB", "0F00FF69"},
                             // the transport conditions with keys of their own: key A writes
                             OrderCase{"TransportConditionsOwnKeys", "FF078069"},
                             // data written by either key, the trailer by key B only
                             OrderCase{"DataEitherKeyTrailerByB", "7F078869"}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_F(CliRestore, DryRunWritesNothingAndNamesTheParts) {
  prepare("78778869");
  const Result r =
      run({"restore", "--all", "--dry-run", "--keys-from", dir + "/keys.bin", dir + "/fresh.bin"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "block 7: access bytes, key A, key B")) << r.out;
  EXPECT_TRUE(contains(r.out, "block 4: data")) << r.out;
  EXPECT_FALSE(contains(r.out, "A0A1A2")) << "a key value was shown";
  EXPECT_TRUE(sim.image() == before) << "a dry run wrote to the card";
  // The card as the image: nothing to change, status 0.
  write_bytes(dir + "/same.bin", before);
  const Result same =
      run({"restore", "--all", "--dry-run", "--keys-from", dir + "/keys.bin", dir + "/same.bin"});
  EXPECT_EQ(same.status, 0) << same.out << same.err;
}

TEST_F(CliRestore, BlocksAlreadyAsInTheImageAreNotRewritten) {
  prepare("FF078069");
  write_bytes(dir + "/same.bin", before);
  const Result r = run({"--json", "restore", dir + "/same.bin"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(json(r.out, "d['written']"), "0");
  // Every data block but block 0, which is left out without --all.
  EXPECT_EQ(json(r.out, "len(d['unchanged_blocks'])"), "47");
}

TEST_F(CliRestore, BlockZeroIsComparedAndKeptNotAFailure) {
  Bytes image = patterned_image();
  image[8] ^= 0xFF;  // a maker byte of another card: block 0 differs
  write_bytes(dir + "/other.bin", image);
  const Bytes card = sim.image();
  const Result r = run({"--json", "restore", "--all", dir + "/other.bin"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "block 0: kept")) << r.err;
  EXPECT_TRUE(std::equal(card.begin(), card.begin() + 16, sim.image().begin()));
}

TEST_F(CliRestore, AnotherCardsImageWarnsAndStrictSerialRefuses) {
  Bytes image = patterned_image();
  image[0] = 0x11;
  image[4] = static_cast<std::uint8_t>(image[0] ^ image[1] ^ image[2] ^ image[3]);
  write_bytes(dir + "/other.bin", image);
  const Bytes card = sim.image();
  const Result strict = run({"restore", "--strict-serial", dir + "/other.bin"});
  EXPECT_EQ(strict.status, 1) << strict.err;
  EXPECT_TRUE(contains(strict.err, "nothing written")) << strict.err;
  EXPECT_TRUE(sim.image() == card) << "--strict-serial wrote to the card";
  const Result warned = run({"--json", "restore", dir + "/other.bin"});
  EXPECT_EQ(warned.status, 0) << warned.out << warned.err;
  EXPECT_TRUE(contains(warned.err, "warning")) << warned.err;
  EXPECT_EQ(json(warned.out, "d['serial']['differs']"), "True");
}

TEST_F(CliRestore, SizeFlagAgainstTheCardsAnswerFailsAndWritesNothing) {
  const Bytes card = sim.image();
  const Result w = run({"--4k", "write", "1", "00112233445566778899AABBCCDDEEFF"});
  EXPECT_EQ(w.status, 1) << w.err;
  EXPECT_TRUE(contains(w.err, "1 KiB")) << w.err;
  const Result d = run({"--4k", "dump", "-o", dir + "/d.bin"});
  EXPECT_EQ(d.status, 1) << d.err;
  EXPECT_TRUE(sim.image() == card) << "a contradicted --4k wrote to the card";
  std::ifstream none(dir + "/d.bin");
  EXPECT_FALSE(none.good()) << "an image was written";
}

}  // namespace
