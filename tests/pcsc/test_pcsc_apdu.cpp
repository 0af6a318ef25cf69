// The driver's command decoding, case by case: what each well-formed
// command asks for, and the status word of each malformed one.
#include <gtest/gtest.h>

#include "pcsc/apdu.h"
#include "scripted_port.h"

namespace {

using velkar::pcsc::Command;
using velkar::pcsc::decode;
using velkar::pcsc::Geometry;
using velkar::pcsc::Op;
using velkar::testing::bytes;

// One malformed command as hex text, the card size it is decoded against and the status word it
// must earn. `four_k` decides how far block numbers may run: 0x40 is 64, one past the last block
// of the small card, while the large card's row needs P1 01 and P2 00, block 256, to fall outside.
struct Refusal {
  const char* apdu;
  bool four_k;
  // SW1 in the high byte and SW2 in the low one, so 0x6A82 stands for the answer 6A 82.
  std::uint16_t sw;
};

// Holds no state: `decode` gets all it needs from the row and the geometry.
class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, GivesItsStatusWord) {
  const Refusal& c = GetParam();
  const auto apdu = bytes(c.apdu);
  const auto d = decode(apdu.data(), apdu.size(), Geometry{c.four_k});
  EXPECT_FALSE(d.ok);
  // gtest prints the two numbers in decimal, so the streamed hex is what can be matched to the
  // table.
  EXPECT_EQ(d.sw, c.sw) << std::hex << d.sw;
}

// The place of a fault decides its status word, so a change in the order of the checks can show up
// here. Key slot 4, for example, is 6B00 when loading a key but 6986 when authenticating, and a
// restore with five data bytes is a wrong length, while the unknown value operation 04 with the
// same five is 6A81.
INSTANTIATE_TEST_SUITE_P(
    Apdu, Refused,
    ::testing::Values(
        // Too short, and lengths that do not add up.
        Refusal{"", false, 0x6700}, Refusal{"FF CA 00", false, 0x6700},
        Refusal{"FF D6 00 04 10 00 11", false, 0x6700},
        Refusal{"FF D6 00 04 00 00 00", false, 0x6700},  // extended length
        // Class and instruction.
        Refusal{"00 B0 00 04 10", false, 0x6E00}, Refusal{"FF A4 00 00 00", false, 0x6D00},
        Refusal{"FF 00 00 08 10", false, 0x6D00},
        // GET DATA.
        Refusal{"FF CA 01 00 00", false, 0x6A81}, Refusal{"FF CA 02 00 00", false, 0x6B00},
        Refusal{"FF CA 00 01 00", false, 0x6B00}, Refusal{"FF CA 00 00 03", false, 0x6700},
        Refusal{"FF CA 00 00", false, 0x6700},
        // LOAD KEYS: volatile reader slots only, six bytes.
        Refusal{"FF 82 20 00 06 FF FF FF FF FF FF", false, 0x6B00},
        Refusal{"FF 82 00 04 06 FF FF FF FF FF FF", false, 0x6B00},
        Refusal{"FF 82 00 00 05 FF FF FF FF FF", false, 0x6700},
        Refusal{"FF 82 00 00 06 FF FF FF FF FF FF 00", false, 0x6700},
        // GENERAL AUTHENTICATE.
        Refusal{"FF 86 00 00 05 02 00 04 60 00", false, 0x6A81},
        Refusal{"FF 86 00 00 05 01 00 04 62 00", false, 0x6A81},
        Refusal{"FF 86 00 00 05 01 00 40 60 00", false, 0x6A82},
        Refusal{"FF 86 00 00 05 01 01 04 60 00", false, 0x6A82},
        Refusal{"FF 86 00 00 05 01 00 04 60 04", false, 0x6986},
        Refusal{"FF 86 01 00 05 01 00 04 60 00", false, 0x6B00},
        Refusal{"FF 86 00 00 04 01 00 04 60", false, 0x6700},
        // READ BINARY: blocks of the card, sixteen bytes.
        Refusal{"FF B0 00 40 10", false, 0x6A82}, Refusal{"FF B0 01 00 10", true, 0x6A82},
        Refusal{"FF B0 00 04 04", false, 0x6700}, Refusal{"FF B0 00 04", false, 0x6700},
        Refusal{"FF B0 00 04 01 00 10", false, 0x6700},
        // UPDATE BINARY: sixteen bytes, no Le.
        Refusal{"FF D6 00 40 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", false, 0x6A82},
        Refusal{"FF D6 00 04 0F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", false, 0x6700},
        Refusal{"FF D6 00 04 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 10", false, 0x6700},
        // Values.
        Refusal{"FF B1 00 04 10", false, 0x6700}, Refusal{"FF B1 00 40 04", false, 0x6A82},
        Refusal{"FF D7 00 05 05 04 00 00 00 01", false, 0x6A81},
        Refusal{"FF D7 00 05 04 01 00 00 00", false, 0x6700},
        Refusal{"FF D7 00 05 05 03 06 00 00 00", false, 0x6700},
        Refusal{"FF D7 00 05 02 03 40", false, 0x6A82},
        Refusal{"FF D7 00 05 02 03 06 04", false, 0x6700}));

TEST(Apdu, ReadBinaryOfEveryBlockOfTheCard) {
  for (const bool four_k : {false, true}) {
    // 16 sectors of 4 blocks make 64 blocks; 32 of 4 plus 8 of 16 make 256.
    const int last = four_k ? 255 : 63;
    for (int block = 0; block <= last; ++block) {
      // Le 00 asks for as much as there is, and is taken for a block read just as 0x10 is.
      for (const int le : {0x10, 0x00}) {
        const std::uint8_t apdu[] = {0xFF, 0xB0, 0x00, static_cast<std::uint8_t>(block),
                                     static_cast<std::uint8_t>(le)};
        const auto d = decode(apdu, sizeof apdu, Geometry{four_k});
        // Stops at the first refused block, since the fields checked next mean nothing without a
        // decoded command.
        ASSERT_TRUE(d.ok) << block;
        EXPECT_EQ(d.command.op, Op::ReadBinary);
        EXPECT_EQ(d.command.block, block);
      }
    }
  }
}

TEST(Apdu, CommandsCarryTheirFields) {
  const Geometry one_k;
  auto run = [&](const char* hex) {
    const auto apdu = bytes(hex);
    const auto d = decode(apdu.data(), apdu.size(), one_k);
    // A lambda that returns a value cannot use ASSERT_TRUE, so after a failed decode the caller's
    // field checks still run and may fail too.
    EXPECT_TRUE(d.ok) << hex;
    return d.command;
  };
  EXPECT_EQ(run("FF CA 00 00 00").op, Op::GetSerial);
  EXPECT_EQ(run("FF CA 00 00 04").op, Op::GetSerial);

  Command c = run("FF 82 00 03 06 A0 A1 A2 A3 A4 A5");
  EXPECT_EQ(c.op, Op::LoadKey);
  EXPECT_EQ(c.key_slot, 3);
  EXPECT_EQ(c.key, (std::array<std::uint8_t, 6>{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));

  // The data field is version 01, the block number in two bytes, the key type and the key slot.
  // 0x3F is 63, the last block this geometry has.
  c = run("FF 86 00 00 05 01 00 3F 61 01");
  EXPECT_EQ(c.op, Op::Authenticate);
  EXPECT_EQ(c.block, 0x3F);
  EXPECT_EQ(c.key_type, velkar::pcsc::kKeyTypeB);
  EXPECT_EQ(c.key_slot, 1);

  c = run("FF D6 00 05 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
  EXPECT_EQ(c.op, Op::UpdateBinary);
  EXPECT_EQ(c.block, 5);
  // Each data byte equals its index, so a copy that starts one byte off fails.
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(c.data[i], i);

  // Values travel most significant byte first.
  c = run("FF D7 00 05 05 00 00 00 01 2C");
  EXPECT_EQ(c.op, Op::Value);
  EXPECT_EQ(c.value_op, velkar::pcsc::kValueStore);
  // 0x012C is 256 + 44.
  EXPECT_EQ(c.value, 300);
  c = run("FF D7 00 05 05 02 FF FF FF FE");
  EXPECT_EQ(c.value_op, velkar::pcsc::kValueDecrement);
  // The amount is signed and is passed on as it came, even for a decrement.
  EXPECT_EQ(c.value, -2);
  c = run("FF D7 00 05 05 01 80 00 00 00");
  EXPECT_EQ(c.value_op, velkar::pcsc::kValueIncrement);
  EXPECT_EQ(c.value, INT32_MIN);
  // A restore has two data bytes, the operation and the target block; the source block comes from
  // P2.
  c = run("FF D7 00 05 02 03 06");
  EXPECT_EQ(c.value_op, velkar::pcsc::kValueRestore);
  EXPECT_EQ(c.block, 5);
  EXPECT_EQ(c.target, 6);
  c = run("FF B1 00 06 04");
  EXPECT_EQ(c.op, Op::ReadValue);
  EXPECT_EQ(c.block, 6);
}

TEST(Apdu, GeometryOfBothCards) {
  const Geometry one_k{false}, four_k{true};
  EXPECT_EQ(one_k.sector_of(63), 15);
  EXPECT_TRUE(one_k.is_trailer(63));
  EXPECT_FALSE(one_k.is_trailer(62));
  // Below block 128 a sector has 4 blocks, 127 / 4 = 31; from there on it has 16, so 143 is still
  // in sector 32 and 255 falls in 32 + 127 / 16 = 39.
  EXPECT_EQ(four_k.sector_of(127), 31);
  EXPECT_EQ(four_k.sector_of(128), 32);
  EXPECT_EQ(four_k.sector_of(143), 32);
  EXPECT_EQ(four_k.sector_of(144), 33);
  EXPECT_EQ(four_k.sector_of(255), 39);
  EXPECT_TRUE(four_k.is_trailer(143));
  // Block 131 would end a sector of four, but here it lies inside the sixteen blocks 128 to 143.
  EXPECT_FALSE(four_k.is_trailer(131));
  EXPECT_TRUE(four_k.is_trailer(255));
}

// The two answers differ in the card name, 01 or 02, and so in the last byte, the XOR of all bytes
// after the first: 6A ^ 01 ^ 02 = 69.
TEST(Apdu, StorageCardAtr) {
  EXPECT_EQ(velkar::pcsc::storage_card_atr(0x08),
            bytes("3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A"));
  EXPECT_EQ(velkar::pcsc::storage_card_atr(0x18),
            bytes("3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 02 00 00 00 00 69"));
}

}  // namespace
