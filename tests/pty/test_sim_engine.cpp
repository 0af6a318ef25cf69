// The simulator's reader engine and card model, without a line: request
// frames in, response frames out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "sim/card.h"
#include "sim/faults.h"
#include "tests/pty/sim_helpers.h"

namespace {

using namespace velkar::sim;
using velkar::simtest::cat;
using velkar::simtest::EngineTest;
using velkar::simtest::le32;
using velkar::simtest::request;

// The key that a fresh card holds as both key A and key B of each sector, so tests that never
// change a trailer authenticate with it.
const Bytes kTransport(6, 0xFF);
const Bytes kKeyA{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const Bytes kKeyB{0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
// The mode byte picks the key: it travels as the first data byte of the key load (0x05) and of the
// authentication (0x09), and it is also the first argument of the authenticate helper.
constexpr std::uint8_t kModeA = 0, kModeB = 4;

// --- Card layout and access bytes -------------------------------------------

TEST(SimCard, FreshCardHasSerialCheckByteAndTransportTrailers) {
  const Card c(false, 0x12345678);
  ASSERT_EQ(c.memory().size(), 1024u);
  const std::uint8_t* b0 = c.block(0);
  // The serial is stored low byte first and the fifth byte is the XOR of those four: 0x78 ^ 0x56 =
  // 0x2E, ^ 0x34 = 0x1A, ^ 0x12 = 0x08.
  EXPECT_EQ(Bytes(b0, b0 + 5), (Bytes{0x78, 0x56, 0x34, 0x12, 0x78 ^ 0x56 ^ 0x34 ^ 0x12}));
  EXPECT_EQ(c.serial(), 0x12345678u);
  for (int s = 0; s < 16; ++s) {
    const std::uint8_t* t = c.block(Card::trailer_of(s));
    // A trailer is key A (bytes 0 to 5), three access bytes, one free byte (0x69 here) and key B
    // (bytes 10 to 15). FF 07 80 encodes condition 0 for the three data groups and 1 for the
    // trailer.
    EXPECT_EQ(Bytes(t, t + 16), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x80, 0x69,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}))
        << "sector " << s;
  }
}

// Sectors 0 to 31 have 4 blocks each and fill blocks 0 to 127; sectors 32 to 39 have 16 each.
// Block 200 is therefore in sector 32 + (200 - 128) / 16 = 36, and the trailer of sector 32 is 128
// + 15 = 143.
TEST(SimCard, FourKLayoutHasBigSectorsAtTheEnd) {
  const Card c(true);
  EXPECT_EQ(c.memory().size(), 4096u);
  EXPECT_EQ(c.sectors(), 40);
  EXPECT_EQ(Card::trailer_of(31), 127);
  EXPECT_EQ(Card::first_block(32), 128);
  EXPECT_EQ(Card::trailer_of(32), 143);
  EXPECT_EQ(Card::trailer_of(39), 255);
  EXPECT_EQ(Card::sector_of(200), 36);
  // Big sectors govern their blocks in groups of five.
  EXPECT_EQ(Card::group_of(128), 0);
  // Blocks 128 to 132 are group 0, 133 to 137 group 1 and 138 to 142 group 2. The trailer is a
  // group of its own, number 3, in big sectors as in small ones, so four conditions serve both
  // layouts.
  EXPECT_EQ(Card::group_of(132), 0);
  EXPECT_EQ(Card::group_of(133), 1);
  EXPECT_EQ(Card::group_of(142), 2);
  EXPECT_EQ(Card::group_of(143), 3);
  EXPECT_EQ(c.block(255)[7], 0x07);
}

TEST(SimCard, AccessBytesRoundTripAndRejectABrokenInverse) {
  const Condition transport[4] = {0, 0, 0, 1};
  const auto bytes = encode_access(transport);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), (Bytes{0xFF, 0x07, 0x80}));
  // Over the eight rounds each of the four groups takes every condition from 0 to 7 once, mostly
  // with differing neighbours, so a bit encoded into the wrong group shows up in the comparison.
  for (int c = 0; c < 8; ++c) {
    const Condition g[4] = {c, 7 - c, (c + 3) % 8, (c + 5) % 8};
    const auto b = encode_access(g);
    Condition back[4];
    ASSERT_TRUE(decode_access(b.data(), back)) << c;
    EXPECT_EQ(Bytes(back, back + 4), Bytes(g, g + 4));
  }
  // Each condition bit is stored plain and inverted. 0x81 sets the lowest bit of the third byte
  // while its inverse, in the first byte (0xFF), is 1 as well, so decoding has to fail.
  const std::uint8_t broken[3] = {0xFF, 0x07, 0x81};  // a bit equal to its inverse
  Condition out[4];
  EXPECT_FALSE(decode_access(broken, out));
}

TEST(SimCard, ValueBlockFormat) {
  std::uint8_t b[16];
  // The value is stored three times, low byte first, the middle copy inverted: -2 is FE FF FF FF,
  // its inverse 01 00 00 00. The address follows four times, alternately plain and inverted: 05 FA
  // 05 FA.
  make_value_block(-2, 5, b);
  EXPECT_EQ(Bytes(b, b + 16), (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0xFE, 0xFF,
                                     0xFF, 0xFF, 0x05, 0xFA, 0x05, 0xFA}));
  std::int32_t v = 0;
  std::uint8_t a = 0;
  ASSERT_TRUE(read_value_block(b, v, a));
  EXPECT_EQ(v, -2);
  EXPECT_EQ(a, 5);
  // One flipped bit in any of the 16 bytes breaks the agreement between the copies, so the block
  // must stop counting as a value, whether the damage is in the value or in the address.
  for (int i = 0; i < 16; ++i) {
    std::uint8_t c[16];
    std::memcpy(c, b, 16);
    c[i] ^= 0x01;
    EXPECT_FALSE(read_value_block(c, v, a)) << "byte " << i << " changed";
  }
}

// --- Access rules through the reader ---------------------------------------

struct AccessCase {
  // Conditions are the three access bits read as one number: 4 is the 100 of the table below, 6 is
  // 110, 3 is 011.
  Condition data;     // condition of block 4
  Condition trailer;  // condition of sector 1's trailer
  KeyType key;
  std::uint8_t code;  // 0x07 read, 0x08 write, 0x17 increment, 0x18 decrement, 0x1A restore
  std::uint8_t expected;
};

// EngineTest is already a gtest fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base class.
class AccessRules : public EngineTest, public ::testing::WithParamInterface<AccessCase> {};

// Builds a card whose sector 1 has the conditions of the case, loads it, authenticates with the
// key of the case and sends one command to block 4. Authentication has to succeed even in the rows
// where key B grants nothing: the refusal belongs to the command, not to the key check.
TEST_P(AccessRules, OnADataBlock) {
  const AccessCase& c = GetParam();
  Card card;
  const Condition groups[4] = {c.data, 0, 0, c.trailer};
  // Block 7 is the trailer of sector 1 (blocks 4 to 7). The conditions in groups apply to blocks
  // 4, 5, 6 and 7 in that order, so c.data governs block 4 alone.
  std::uint8_t* t = card.block(7);
  std::memcpy(t, kKeyA.data(), 6);
  const auto access = encode_access(groups);
  std::memcpy(t + 6, access.data(), 3);
  std::memcpy(t + 10, kKeyB.data(), 6);
  // Block 4 must hold a well-formed value, or an increment, decrement or restore that the access
  // bits permit would answer kNotValueBlock instead of kOk.
  make_value_block(100, 4, card.block(4));
  ASSERT_TRUE(reader.load_image(card.memory()));

  take_up();
  const bool b = c.key == KeyType::B;
  ASSERT_EQ(authenticate(b ? kModeB : kModeA, 1, b ? kKeyB : kKeyA), kOk);
  // Read and restore send only the block number, a write adds 16 bytes, and increment and
  // decrement add a 4-byte operand. The data must fit the command, since a wrong length gets its
  // own status and the access rule would go untested.
  Bytes data{4};
  if (c.code == 0x08) data = cat({{4}, Bytes(16, 0x33)});
  if (c.code == 0x17 || c.code == 0x18) data = cat({{4}, le32(1)});
  EXPECT_EQ(status(c.code, data), c.expected)
      << "data " << c.data << " trailer " << c.trailer << " key " << (b ? 'B' : 'A') << " code "
      << int(c.code);
}

// NO means exactly kAccessDenied, so a row also fails when the command is refused for some other
// reason.
constexpr std::uint8_t OK = kOk, NO = kAccessDenied;
constexpr KeyType A = KeyType::A, B = KeyType::B;

// Each row reads: data condition, trailer condition, key, command, expected status. Rows for key B
// mostly use trailer 3 (011), because with a readable key B the result would say nothing about the
// data condition.
INSTANTIATE_TEST_SUITE_P(
    Table, AccessRules,
    ::testing::Values(
        // 000: everything with either key (trailer 001 makes key B data).
        AccessCase{0, 1, A, 0x07, OK}, AccessCase{0, 1, A, 0x08, OK}, AccessCase{0, 1, A, 0x17, OK},
        AccessCase{0, 1, A, 0x18, OK}, AccessCase{0, 1, A, 0x1A, OK},
        // Key B readable (trailer 000, 001, 010): key B grants nothing.
        AccessCase{0, 1, B, 0x07, NO}, AccessCase{0, 0, B, 0x08, NO}, AccessCase{0, 2, B, 0x07, NO},
        // Trailer 011 keeps key B secret, so its rights count.
        AccessCase{0, 3, B, 0x08, OK},
        // 010: read only.
        AccessCase{2, 3, A, 0x07, OK}, AccessCase{2, 3, B, 0x07, OK}, AccessCase{2, 3, A, 0x08, NO},
        AccessCase{2, 3, B, 0x17, NO},
        // 100: read both, write B.
        AccessCase{4, 3, A, 0x07, OK}, AccessCase{4, 3, A, 0x08, NO}, AccessCase{4, 3, B, 0x08, OK},
        AccessCase{4, 3, B, 0x18, NO},
        // 110: value block, increment B only, decrement both.
        AccessCase{6, 3, A, 0x17, NO}, AccessCase{6, 3, B, 0x17, OK}, AccessCase{6, 3, A, 0x18, OK},
        AccessCase{6, 3, A, 0x1A, OK}, AccessCase{6, 3, A, 0x08, NO}, AccessCase{6, 3, B, 0x08, OK},
        // 001: value block, decrement only.
        AccessCase{1, 3, A, 0x18, OK}, AccessCase{1, 3, B, 0x18, OK}, AccessCase{1, 3, A, 0x17, NO},
        AccessCase{1, 3, B, 0x08, NO},
        // 011: key B reads and writes.
        AccessCase{3, 3, A, 0x07, NO}, AccessCase{3, 3, B, 0x07, OK}, AccessCase{3, 3, B, 0x08, OK},
        AccessCase{3, 3, B, 0x18, NO},
        // 101: key B reads.
        AccessCase{5, 3, A, 0x07, NO}, AccessCase{5, 3, B, 0x07, OK}, AccessCase{5, 3, B, 0x08, NO},
        // 111: nothing.
        AccessCase{7, 3, A, 0x07, NO}, AccessCase{7, 3, B, 0x07, NO},
        AccessCase{7, 3, B, 0x08, NO}));

class Engine : public EngineTest {};

// A card on which only the trailer of sector 1 differs from a fresh one: kKeyA and kKeyB replace
// the transport keys, data blocks 4 to 6 stay at condition 0, and the trailer gets the given
// condition. The transport key no longer opens that sector.
Card card_with_trailer(Condition trailer) {
  Card card;
  const Condition groups[4] = {0, 0, 0, trailer};
  std::uint8_t* t = card.block(7);
  std::memcpy(t, kKeyA.data(), 6);
  const auto access = encode_access(groups);
  std::memcpy(t + 6, access.data(), 3);
  // Differs from the 0x69 of a fresh card, so a test can tell whether the free byte was kept or
  // overwritten.
  t[9] = 0x42;
  std::memcpy(t + 10, kKeyB.data(), 6);
  return card;
}

// Reads the same trailer under two conditions. Key A comes back as zeros both times; key B comes
// back in clear under 001, where it is mere data, and as zeros under 011, where it authenticates
// with rights of its own.
TEST_F(Engine, TrailerReadHidesKeyAAndSecretKeyB) {
  ASSERT_TRUE(reader.load_image(card_with_trailer(1).memory()));
  take_up();
  ASSERT_EQ(authenticate(kModeA, 1, kKeyA), kOk);
  Bytes t = payload(0x07, {7});
  ASSERT_EQ(t.size(), 16u);
  EXPECT_EQ(Bytes(t.begin(), t.begin() + 6), Bytes(6, 0)) << "key A never reads back";
  EXPECT_EQ(Bytes(t.begin() + 6, t.begin() + 10), (Bytes{0xFF, 0x07, 0x80, 0x42}));
  EXPECT_EQ(Bytes(t.begin() + 10, t.end()), kKeyB) << "001 lets key A read key B";

  ASSERT_TRUE(reader.load_image(card_with_trailer(3).memory()));
  take_up();
  ASSERT_EQ(authenticate(kModeB, 1, kKeyB), kOk);
  t = payload(0x07, {7});
  ASSERT_EQ(t.size(), 16u);
  EXPECT_EQ(Bytes(t.begin(), t.begin() + 6), Bytes(6, 0));
  EXPECT_EQ(Bytes(t.begin() + 10, t.end()), Bytes(6, 0)) << "011 keeps key B secret";
}

TEST_F(Engine, TrailerWriteTakesOnlyThePartsTheKeyMayWrite) {
  // 100: key B writes both keys, nobody the access bits.
  ASSERT_TRUE(reader.load_image(card_with_trailer(4).memory()));
  take_up();
  ASSERT_EQ(authenticate(kModeB, 1, kKeyB), kOk);
  // The access bytes sent are well formed, so the write is not refused for them, but they encode
  // trailer condition 1 while the card has 4. The checks below can thus see that the write answers
  // kOk yet leaves bytes 6 to 9 alone, 0x42 included.
  const Bytes fresh = cat({Bytes(6, 0x11), {0xFF, 0x07, 0x80, 0x00}, Bytes(6, 0x22)});
  ASSERT_EQ(status(0x08, cat({{7}, fresh})), kOk);
  const std::uint8_t* t = reader.card().block(7);
  EXPECT_EQ(Bytes(t, t + 6), Bytes(6, 0x11));
  const Condition g4[4] = {0, 0, 0, 4};
  const auto kept = encode_access(g4);
  EXPECT_EQ(Bytes(t + 6, t + 10), (Bytes{kept[0], kept[1], kept[2], 0x42}));
  EXPECT_EQ(Bytes(t + 10, t + 16), Bytes(6, 0x22));

  // 110: nothing is writable.
  ASSERT_TRUE(reader.load_image(card_with_trailer(6).memory()));
  take_up();
  ASSERT_EQ(authenticate(kModeA, 1, kKeyA), kOk);
  EXPECT_EQ(status(0x08, cat({{7}, fresh})), kAccessDenied);
}

// Covers both ways malformed bits can turn up. A write that carries them is refused whole, keys
// included; an image that already holds them loads and authenticates, but its blocks are then
// closed even to the right key.
TEST_F(Engine, MalformedAccessBitsAreRefusedAndLockALoadedSector) {
  take_up();
  ASSERT_EQ(authenticate(kModeA, 1, kTransport), kOk);
  const Bytes bad = cat({kTransport, {0xFF, 0x07, 0x81, 0x69}, kTransport});
  EXPECT_EQ(status(0x08, cat({{7}, bad})), kBadAccessBits);
  EXPECT_EQ(reader.card().block(7)[8], 0x80) << "the trailer is unchanged";

  Card card;
  // Set directly in the card's memory, because the write command would refuse these bytes, as
  // shown above.
  card.block(7)[8] = 0x81;
  ASSERT_TRUE(reader.load_image(card.memory()));
  take_up();
  ASSERT_EQ(authenticate(kModeA, 1, kTransport), kOk);
  EXPECT_EQ(status(0x07, {4}), kAccessDenied);
}

TEST_F(Engine, BlockZeroIsReadOnly) {
  take_up();
  ASSERT_EQ(authenticate(kModeA, 0, kTransport), kOk);
  const Bytes b0 = payload(0x07, {0});
  ASSERT_EQ(b0.size(), 16u);
  EXPECT_EQ(Bytes(b0.begin(), b0.begin() + 4), le32(kDefaultSerial));
  // A fresh card gives block 0 condition 000, under which key A could write an ordinary data
  // block, so the refusal comes from the block number. The value command 0x16 writes a block too
  // and meets the same rule.
  EXPECT_EQ(status(0x08, cat({{0}, Bytes(16, 0)})), kAccessDenied);
  EXPECT_EQ(status(0x16, cat({{0}, le32(1)})), kAccessDenied);
}

TEST(SimEngine, FourKCardReachesItsBigSectors) {
  Reader reader(9600, true);
  // The reader here is built for a 4 KiB card, so this test frames its requests itself. An answer
  // is start, length, status, code, data and check byte; without data that makes 5 bytes with the
  // status at index 2. 0xFF marks a missing or short answer.
  auto status = [&](std::uint8_t code, const Bytes& data) {
    const Bytes f = request(code, data);
    const Bytes r = reader.handle(f.data(), f.size());
    return r.size() >= 5 ? r[2] : 0xFF;
  };
  // Keeps the whole frame, since the card type is in the data: 5 bytes of framing and 2 of data
  // give the 7 checked below, and index 4 is the first data byte.
  const Bytes request_answer = [&] {
    const Bytes f = request(0x02, {0});
    return reader.handle(f.data(), f.size());
  }();
  ASSERT_EQ(request_answer.size(), 7u);
  EXPECT_EQ(request_answer[4], 0x02) << "a 4 KiB card answers 02 00";
  ASSERT_EQ(status(0x01, {0}), kOk);
  // 0x05 only stores a key under its mode and sector; 0x09 then authenticates with the stored one.
  // Sector 39 starts at block 128 + 7 * 16 = 240, so block 254 is its last data block and 239 lies
  // just outside.
  ASSERT_EQ(status(0x05, cat({{kModeA, 39}, kTransport})), kOk);
  ASSERT_EQ(status(0x09, {kModeA, 39}), kOk);
  EXPECT_EQ(status(0x08, cat({{254}, Bytes(16, 0x44)})), kOk);
  EXPECT_EQ(reader.card().block(254)[15], 0x44);
  EXPECT_EQ(status(0x07, {239}), kNotAuthenticated) << "block 239 is in sector 38";
  EXPECT_EQ(status(0x07, {240}), kOk) << "block 240 opens sector 39";
}

// --- Card activation and authentication -------------------------------------

TEST_F(Engine, ActivationAnswersAsTheLibraryCopiesThem) {
  EXPECT_EQ(payload(0x02, {0}), (Bytes{0x04, 0x00}));
  const Bytes serial = payload(0x03, {0});
  ASSERT_GE(serial.size(), 4u);
  EXPECT_EQ(Bytes(serial.begin(), serial.begin() + 4), le32(kDefaultSerial));
  // Selecting takes the serial, low byte first, and answers a single byte; any other serial is
  // refused with kWrongCard.
  EXPECT_EQ(payload(0x04, le32(kDefaultSerial)), (Bytes{0x08}));
  EXPECT_EQ(status(0x04, le32(0x01020304)), kWrongCard);
  EXPECT_EQ(payload(0x01, {0}), le32(kDefaultSerial));
  EXPECT_EQ(status(0x03, {1}), kBadArgument);
  EXPECT_EQ(status(0x01, {2}), kBadArgument);
}

// After the halt (0x06), mode 0 requests find no card, nor do the read, the anticollision (0x03)
// and the authentication. Only a request with mode 1 wakes it, and it must still be selected
// before a read gets as far as the authentication check.
TEST_F(Engine, HaltedCardAnswersOnlyARequestForAllCards) {
  take_up();
  ASSERT_EQ(authenticate(kModeA, 1, kTransport), kOk);
  ASSERT_EQ(status(0x06, {}), kOk);
  EXPECT_EQ(status(0x07, {4}), kNoCard);
  EXPECT_EQ(status(0x02, {0}), kNoCard);
  EXPECT_EQ(status(0x01, {0}), kNoCard);
  EXPECT_EQ(status(0x03, {0}), kNoCard);
  EXPECT_EQ(status(0x09, {kModeA, 1}), kNoCard);
  EXPECT_EQ(status(0x02, {1}), kOk);
  EXPECT_EQ(status(0x04, le32(kDefaultSerial)), kOk);
  EXPECT_EQ(status(0x07, {4}), kNotAuthenticated) << "halt lost the authentication";
}

TEST_F(Engine, AuthenticationIsPerSectorAndLostOnFailureAndRemoval) {
  take_up();
  EXPECT_EQ(status(0x09, {kModeA, 2}), kNoKey) << "the key store starts empty";
  ASSERT_EQ(authenticate(kModeA, 1, kTransport), kOk);
  EXPECT_EQ(status(0x07, {4}), kOk);
  EXPECT_EQ(status(0x07, {8}), kNotAuthenticated) << "sector 2 is not authenticated";

  // Sector 2 still has the transport key, so kKeyA is wrong. The failure also costs the
  // authentication of sector 1, and the card has to be taken up again before any further command
  // reaches it.
  EXPECT_EQ(authenticate(kModeA, 2, kKeyA), kAuthFailed);
  EXPECT_EQ(status(0x07, {4}), kNoCard) << "a failed authentication sends the card to idle";
  take_up();
  EXPECT_EQ(status(0x07, {4}), kNotAuthenticated);
  // Authenticates again without loading a key, since the failure left the store alone. It also
  // gives the removal below something to lose: without it the last check would pass even if
  // authentication survived a removal.
  ASSERT_EQ(status(0x09, {kModeA, 1}), kOk) << "the stored key is still there";

  reader.remove_card();
  EXPECT_EQ(status(0x07, {4}), kNoCard);
  EXPECT_EQ(status(0x01, {1}), kNoCard);
  reader.insert_card();
  take_up();
  EXPECT_EQ(status(0x07, {4}), kNotAuthenticated);
}

TEST_F(Engine, KeyStoreIsPerModeAndSector) {
  take_up();
  ASSERT_EQ(status(0x05, cat({{kModeA, 3}, kTransport})), kOk);
  EXPECT_EQ(status(0x09, {kModeB, 3}), kNoKey);
  EXPECT_EQ(status(0x09, {kModeA, 4}), kNoKey);
  // The second authentication command names the store slot apart from the
  // sector.
  EXPECT_EQ(status(0x0F, {kModeA, 3, 5}), kOk);
  // Block 20 is the first block of sector 5 (5 * 4), so this read proves that 0x0F opened sector 5
  // with the key stored for sector 3.
  EXPECT_EQ(status(0x07, {20}), kOk);
  // The store has slots for sectors 0 to 39 whatever the card, so 40 is refused while 16 can be
  // stored even though a 1 KiB card ends at sector 15.
  EXPECT_EQ(status(0x05, cat({{kModeA, 40}, kTransport})), kBadArgument);
  EXPECT_EQ(status(0x05, cat({{1, 0}, kTransport})), kBadArgument) << "modes are 0 (A) and 4 (B)";
  // The store is looked up before the sector is checked against the card: with no key the answer
  // is kNoKey, and only once slot 16 is filled does the missing sector show.
  EXPECT_EQ(status(0x09, {kModeA, 16}), kNoKey);
  ASSERT_EQ(status(0x05, cat({{kModeA, 16}, kTransport})), kOk);
  EXPECT_EQ(status(0x09, {kModeA, 16}), kBadArgument) << "a 1 KiB card has 16 sectors";
}

TEST_F(Engine, ChangeB3ThenTheNewKeyAuthenticates) {
  take_up();
  ASSERT_EQ(authenticate(kModeA, 1, kTransport), kOk);
  // Data blocks 000, trailer 011: key B becomes a key.
  ASSERT_EQ(status(0x0A, cat({{1}, kKeyA, {0, 0, 0, 3, 0}, kKeyB})), kOk);
  const std::uint8_t* t = reader.card().block(7);
  const Condition g[4] = {0, 0, 0, 3};
  const auto access = encode_access(g);
  // The command carries conditions as plain numbers and the engine encodes them itself. The fifth
  // number, 0 here, does not land in the free byte, which still reads 0x69.
  EXPECT_EQ(Bytes(t, t + 16), cat({kKeyA, {access[0], access[1], access[2], 0x69}, kKeyB}));
  // Each attempt starts with a new take-up, because a failed authentication drops the card to idle
  // and the next attempt would otherwise find no card.
  take_up();
  EXPECT_EQ(authenticate(kModeA, 1, kTransport), kAuthFailed);
  take_up();
  EXPECT_EQ(authenticate(kModeA, 1, kKeyA), kOk);
  take_up();
  EXPECT_EQ(authenticate(kModeB, 1, kKeyB), kOk);
  EXPECT_EQ(status(0x08, cat({{5}, Bytes(16, 7)})), kOk);
  // 011 lets only key B rewrite the trailer.
  take_up();
  ASSERT_EQ(authenticate(kModeA, 1, kKeyA), kOk);
  EXPECT_EQ(status(0x0A, cat({{1}, kTransport, {0, 0, 0, 1, 0}, kTransport})), kAccessDenied);
  // Key A may not write this trailer, yet the answer is kBadArgument: a condition above 7 is
  // refused before rights are looked at.
  EXPECT_EQ(status(0x0A, cat({{1}, kTransport, {0, 0, 8, 1, 0}, kTransport})), kBadArgument);
  EXPECT_EQ(status(0x0A, cat({{2}, kTransport, {0, 0, 0, 1, 0}, kTransport})), kNotAuthenticated);
}

// --- Value blocks -------------------------------------------------------------

TEST_F(Engine, ValueArithmeticGoesThroughTheTransferBuffer) {
  take_up();
  ASSERT_EQ(authenticate(kModeA, 1, kTransport), kOk);
  // 0x16 writes a value block outright, with its own block number as the address; the commands
  // below need such a block to start from.
  ASSERT_EQ(status(0x16, cat({{4}, le32(100)})), kOk);
  EXPECT_EQ(payload(0x19, {4}), le32(100));
  ASSERT_EQ(status(0x17, cat({{4}, le32(25)})), kOk);
  EXPECT_EQ(payload(0x19, {4}), le32(100)) << "increment alone changes only the buffer";
  ASSERT_EQ(status(0x1B, {4}), kOk);
  EXPECT_EQ(payload(0x19, {4}), le32(125));
  EXPECT_EQ(status(0x1B, {4}), kNoTransfer) << "a transfer empties the buffer";
  // Values are signed: 125 - 200 gives -75, which is stored as 0xFFFFFFB5 and is not an overflow.
  ASSERT_EQ(status(0x18, cat({{4}, le32(200)})), kOk);
  ASSERT_EQ(status(0x1B, {4}), kOk);
  EXPECT_EQ(payload(0x19, {4}), le32(static_cast<std::uint32_t>(-75)));
  // Restore and transfer copy a value to another block of the sector.
  ASSERT_EQ(status(0x1A, {4}), kOk);
  ASSERT_EQ(status(0x1B, {5}), kOk);
  EXPECT_EQ(payload(0x19, {5}), le32(static_cast<std::uint32_t>(-75)));
  const std::uint8_t* b5 = reader.card().block(5);
  EXPECT_EQ(b5[12], 4) << "the value keeps the address of the block it came from";
}

TEST_F(Engine, MalformedValueBlockAndOverflowRefuse) {
  take_up();
  ASSERT_EQ(authenticate(kModeA, 1, kTransport), kOk);
  // Sixteen equal bytes cannot be a value block, because the middle copy would have to be the
  // inverse of the other two.
  ASSERT_EQ(status(0x08, cat({{4}, Bytes(16, 0x01)})), kOk);
  EXPECT_EQ(status(0x19, {4}), kNotValueBlock);
  EXPECT_EQ(status(0x17, cat({{4}, le32(1)})), kNotValueBlock);
  EXPECT_EQ(status(0x1A, {4}), kNotValueBlock);
  ASSERT_EQ(status(0x16, cat({{4}, le32(0x7FFFFFFF)})), kOk);
  // 0x7FFFFFFF is the largest signed 32-bit value, so adding 1 is refused rather than wrapped to a
  // negative one. Refused operations leave nothing in the buffer, hence the kNoTransfer at the
  // end.
  EXPECT_EQ(status(0x17, cat({{4}, le32(1)})), kValueOverflow);
  EXPECT_EQ(status(0x16, cat({{7}, le32(1)})), kAccessDenied) << "a trailer is never a value";
  EXPECT_EQ(status(0x1B, {6}), kNoTransfer);
}

TEST_F(Engine, SixteenBitPurse) {
  take_up();
  ASSERT_EQ(authenticate(kModeA, 0, kTransport), kOk);
  // The purse is low byte first: 0x012C is 300. Its commands name no block, but the test
  // authenticates sector 0 before using them.
  ASSERT_EQ(status(0x1F, {0x2C, 0x01}), kOk);  // 300
  EXPECT_EQ(payload(0x20, {}), (Bytes{0x2C, 0x01}));
  EXPECT_EQ(payload(0x21, {0x00, 0x64, 0x00}), (Bytes{0xC8, 0x00}));  // 300 - 100
  EXPECT_EQ(payload(0x20, {}), (Bytes{0xC8, 0x00}));
  // 0x00C9 is 201, one more than the 200 left, so this is the smallest amount that must be
  // refused.
  EXPECT_EQ(status(0x21, {0x00, 0xC9, 0x00}), kValueOverflow) << "the purse never goes below 0";
  // 0x20 has two meanings told apart by length, which counts the code byte: 1 reads the purse, 3
  // sounds the buzzer. Other lengths are refused.
  EXPECT_EQ(status(0x20, {0x10, 0x00}), kOk) << "length 3 is the second buzzer";
  EXPECT_EQ(reader.last_beep1(), 0x10);
}

// --- Combined commands --------------------------------------------------------

TEST_F(Engine, CombinedCommandsTakeUpTheCardByItsSerial) {
  const Bytes serial = le32(kDefaultSerial);
  // The combined commands find the card by themselves but take their key from the store, so the
  // key must be loaded first. No take_up is needed.
  ASSERT_EQ(status(0x05, cat({{kModeA, 1}, kTransport})), kOk);
  EXPECT_EQ(status(0x0E, cat({{0, 5}, serial, Bytes(16, 0x5A)})), kOk);
  EXPECT_EQ(payload(0x0D, cat({{0, 5}, serial})), cat({serial, Bytes(16, 0x5A)}));
  EXPECT_EQ(status(0x0D, cat({{0, 5}, le32(0x0BADCAFE)})), kWrongCard);
  ASSERT_EQ(status(0x1C, cat({{0, 6}, serial, le32(10)})), kOk);
  // The combined increment writes its result at once, with no transfer: 10 + 5 = 15 is on the
  // card, and the decrement below starts from it, 15 - 20 = -5. Both answers put the serial before
  // the value.
  EXPECT_EQ(payload(0x1D, cat({{0, 6}, serial, le32(5)})), cat({serial, le32(15)}));
  EXPECT_EQ(payload(0x1E, cat({{0, 6}, serial, le32(20)})),
            cat({serial, le32(static_cast<std::uint32_t>(-5))}));
  EXPECT_EQ(status(0x0C, cat({{0}, serial, {kModeA, 1}})), kOk);
  EXPECT_EQ(status(0x07, {6}), kOk) << "the combined authentication leaves the sector open";
  // This command sends the serial first and then mode and block, unlike the others here, which
  // start with the mode.
  EXPECT_EQ(status(0x0B, cat({serial, {0, 5}, Bytes(16, 0x77)})), kOk);
  EXPECT_EQ(reader.card().block(5)[0], 0x77);
  EXPECT_EQ(status(0x0B, cat({serial, {0x02, 5}, Bytes(16, 0x77)})), kBadArgument);
  // With the card halted, mode bit 0 (all cards) is needed to reach it.
  ASSERT_EQ(status(0x06, {}), kOk);
  EXPECT_EQ(status(0x0D, cat({{0, 5}, serial})), kNoCard);
  EXPECT_EQ(status(0x0D, cat({{1, 5}, serial})), kOk);
}

TEST_F(Engine, ChangeMlReplacesOneKeyAfterProvingTheOld) {
  const Bytes serial = le32(kDefaultSerial);
  // The data are mode, serial, old key, sector, key mode and new key. The old key comes with the
  // command, so nothing has to be in the store.
  Bytes r = payload(0x22, cat({{0}, serial, kTransport, {2, kModeA}, kKeyA}));
  EXPECT_EQ(r, serial);
  // Block 11 is the trailer of sector 2. Only the key named by the mode changes; key B must still
  // be the transport key. The repeat below fails because the old key it offers was just replaced.
  const std::uint8_t* t = reader.card().block(11);
  EXPECT_EQ(Bytes(t, t + 6), kKeyA);
  EXPECT_EQ(Bytes(t + 10, t + 16), kTransport);
  EXPECT_EQ(status(0x22, cat({{0}, serial, kTransport, {2, kModeA}, kKeyB})), kAuthFailed);
}

// --- Reader commands ----------------------------------------------------------

TEST_F(Engine, DeviceCommands) {
  EXPECT_EQ(status(0x13, {0x30, 0x30}), kOk);
  EXPECT_EQ(status(0x14, {0xF4, 0x01}), kOk);
  EXPECT_EQ(reader.last_beep(), 500);
  // Each byte drives one display position: 0x20 is blank, 0x01 shows 1, 0x12 shows 2 followed by
  // the point, 0x05 shows 5.
  EXPECT_EQ(status(0x31, {0x20, 0x20, 0x01, 0x12, 0x05}), kOk);
  EXPECT_EQ(reader.display_text(), "  12.5");
  const Bytes s = payload(0x11, {});
  ASSERT_EQ(s.size(), 14u);
  EXPECT_EQ(s[2], 0) << "9600 baud";
  EXPECT_EQ(s[6], 1) << "card in the field";
  EXPECT_EQ(s[12], 1) << "one beep";
  // Of the two-byte arguments tried here, D6 0E turns the field off and C6 0E turns it on again.
  // With the field off the card cannot be found, though it was never removed.
  EXPECT_EQ(status(0x12, {0xC6, 0x0F}), kBadArgument);
  EXPECT_EQ(status(0x12, {0xD6, 0x0E}), kOk);
  EXPECT_EQ(status(0x01, {1}), kNoCard) << "field off";
  EXPECT_EQ(status(0x12, {0xC6, 0x0E}), kOk);
  EXPECT_EQ(status(0x01, {1}), kOk);
}

TEST_F(Engine, BaudSwitchAnswersThenChangesRate) {
  EXPECT_EQ(status(0x15, {0x02}), kBadArgument);
  EXPECT_FALSE(reader.take_rate_change());
  EXPECT_EQ(status(0x15, {0x01}), kOk);
  EXPECT_EQ(reader.rate(), 19200);
  // The change is reported once: asking clears the flag. A refused rate must not raise it, which
  // is why it is checked after the bad argument as well.
  EXPECT_TRUE(reader.take_rate_change());
  EXPECT_FALSE(reader.take_rate_change());
  EXPECT_EQ(status(0x15, {0x00}), kOk);
  EXPECT_EQ(reader.rate(), 9600);
}

TEST_F(Engine, EveryIndexedCommandIsAnswered) {
  for (const CommandInfo& c : commands()) {
    // The listed length counts the code byte, so the data is one byte shorter. Zeros may still be
    // refused, for want of a card or a key, but never as an unknown code or a bad length.
    Bytes data(c.length - 1u, 0);
    const Bytes f = request(c.code, data);
    const Bytes r = reader.handle(f.data(), f.size());
    ASSERT_GE(r.size(), 5u) << c.name;
    EXPECT_NE(r[2], kUnknownCommand) << c.name;
    EXPECT_NE(r[2], kBadLength) << c.name;
  }
  // Adding or removing a command in the table means changing this count.
  EXPECT_EQ(commands().size(), 35u);
}

// --- Bad input ----------------------------------------------------------------

TEST_F(Engine, BadRequestsGetTheDocumentedAnswer) {
  EXPECT_EQ(status(0x10, {}), kUnknownCommand);
  EXPECT_EQ(status(0x07, {1, 2}), kBadLength);
  EXPECT_EQ(status(0x20, {1, 2, 3}), kBadLength);
  Bytes f = request(0x07, {4});
  // The last byte of a frame is its check byte, so flipping one bit there spoils nothing else.
  f.back() ^= 1;
  EXPECT_TRUE(reader.handle(f.data(), f.size()).empty()) << "a wrong check byte is not answered";
  f = request(0x07, {4});
  EXPECT_TRUE(reader.handle(f.data(), f.size() - 1).empty()) << "size does not match the length";
  EXPECT_TRUE(reader.handle(nullptr, 0).empty());
  // The check byte is right (0xA7 ^ 0x00), so it is the zero length alone, leaving no room for a
  // code, that keeps this from being answered.
  const std::uint8_t zero[] = {0xA7, 0x00, 0xA7};
  EXPECT_TRUE(reader.handle(zero, sizeof zero).empty());
}

TEST(SimEngine, ArbitraryInputGivesAtMostOneWellFormedFrame) {
  Reader reader;
  // The fixed seed makes each run feed the same inputs, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    Bytes in(rng() % 48);
    for (auto& b : in) b = static_cast<std::uint8_t>(rng());
    if (!in.empty() && rng() % 2 == 0) in[0] = kStart;
    // Purely random bytes would hardly ever pass the length and check tests. About half of the
    // inputs long enough are therefore repaired to reach the command code behind them. The check
    // byte comes last because it covers the start and length bytes.
    if (in.size() >= 3 && rng() % 2 == 0) {
      in[1] = static_cast<std::uint8_t>(in.size() - 3);
      in.back() = xor_of(in.data(), in.size() - 1);
    }
    const Bytes r = reader.handle(in.data(), in.size());
    if (r.empty()) continue;
    ASSERT_GE(r.size(), 5u);
    ASSERT_LE(r[1], kMaxLength);
    // The length byte counts status, code and data; start, length and check byte make up the other
    // 3.
    ASSERT_EQ(r.size(), r[1] + 3u) << "one frame, nothing after it";
    ASSERT_EQ(xor_of(r.data(), r.size() - 1), r.back());
  }
}

// --- Request parser -----------------------------------------------------------

TEST(SimParser, SkipsNoiseResyncsAfterGarbageAndJoinsSplitFrames) {
  RequestParser p;
  const Bytes probe = request(0x13, {0x30, 0x30});
  Bytes stream{0x00, 0x55};
  Bytes bad = request(0x07, {4});
  bad.back() ^= 0xFF;
  stream.insert(stream.end(), bad.begin(), bad.end());
  stream.insert(stream.end(), {0xA7, 0x00});  // length 0: not a frame
  // The probe is 6 bytes long: start, length 3, code, two data bytes and check. Its first half
  // ends this push and the rest comes in the next, so the parser must keep partial input between
  // calls.
  stream.insert(stream.end(), probe.begin(), probe.begin() + 3);
  RequestParser::Result r = p.push(stream.data(), stream.size());
  EXPECT_TRUE(r.frames.empty());
  EXPECT_EQ(r.garbled.size(), 2u);
  EXPECT_TRUE(p.mid_frame());
  r = p.push(probe.data() + 3, probe.size() - 3);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0], probe);
  EXPECT_FALSE(p.mid_frame());

  // A frame cut short is dropped by reset, and the next one reads.
  p.push(probe.data(), 4);
  // reset hands back the bytes it drops. Without it the 4 held bytes would be joined with the
  // start of the next frame, which would then be misread.
  EXPECT_EQ(p.reset().size(), 4u);
  r = p.push(probe.data(), probe.size());
  ASSERT_EQ(r.frames.size(), 1u);
}

// --- Faults ---------------------------------------------------------------------

// --- Trace ------------------------------------------------------------------

// A trailer write carries both keys in its data: the trace shows them as
// ** (hex and decode) unless keys are asked for; the access bytes and other
// blocks' data stay readable.
TEST(SimTrace, TrailerWritesHideTheirKeys) {
  const Bytes trailer = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xFF, 0x07,
                         0x80, 0x69, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6};
  // Two asterisks for each hidden byte, 12 per key, so the data keeps its length and the access
  // bytes keep their place.
  const std::string masked_data = "************FF078069************";
  const Bytes serial = le32(0x12345678);
  struct Case {
    const char* name;
    Bytes frame;
    bool masked;
  };
  // The masked cases are trailers of a small sector, of sector 0 and of a big sector (0x8F is
  // 143), each in a command that places the block number differently. The last case sends the same
  // 16 bytes to a data block, where they are not keys and must stay visible.
  const Case cases[] = {
      {"write block 7", request(0x08, cat({{0x07}, trailer})), true},
      {"check_write block 3", request(0x0B, cat({serial, {0x00, 0x03}, trailer})), true},
      {"HL_write 4 KiB trailer 143", request(0x0E, cat({{0x00, 0x8F}, serial, trailer})), true},
      {"write data block 4", request(0x08, cat({{0x04}, trailer})), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hex = request_hex(c.frame);
    const std::string decoded = describe_request(c.frame);
    EXPECT_EQ(hex.find("A1 A2") == std::string::npos, c.masked) << hex;
    EXPECT_EQ(hex.find("B5 B6") == std::string::npos, c.masked) << hex;
    EXPECT_NE(hex.find("FF 07 80 69"), std::string::npos) << hex;
    EXPECT_EQ(decoded.find("data=" + masked_data) != std::string::npos, c.masked) << decoded;
    // Asked for, the keys show.
    EXPECT_NE(request_hex(c.frame, true).find("A1 A2 A3 A4 A5 A6"), std::string::npos);
    EXPECT_NE(describe_request(c.frame, true).find("A1A2A3A4A5A6FF078069B1B2B3B4B5B6"),
              std::string::npos);
  }
}

TEST(SimFaults, ShapesTheAnswer) {
  // Status 0, code 0x07 and one data byte, framed to 6 bytes. The number beside each fault below
  // is its argument: how many noise bytes, or which error status.
  const Bytes reply = make_frame({0x00, 0x07, 0x11});
  Shaped s = shape(reply, {FaultKind::Noise, 4}, 0x07);
  EXPECT_EQ(s.bytes.size(), reply.size() + 4);
  // The noise goes in front of the answer and must not contain the start byte, or a receiver could
  // take noise for the start of a frame.
  EXPECT_EQ(std::count(s.bytes.begin(), s.bytes.begin() + 4, kStart), 0);
  s = shape(reply, {FaultKind::BadCheck, 0}, 0x07);
  EXPECT_NE(s.bytes.back(), reply.back());
  s = shape(reply, {FaultKind::ErrorStatus, 0x33}, 0x07);
  EXPECT_EQ(s.bytes, make_frame({0x33, 0x07}));
  EXPECT_TRUE(shape(reply, {FaultKind::Silence, 0}, 0x07).bytes.empty());
  EXPECT_EQ(shape(reply, {FaultKind::SlowBytes, 0}, 0x07).byte_delay_ms, 250);
  EXPECT_EQ(shape(reply, {FaultKind::Surplus, 0}, 0x07).bytes.size(), reply.size() + 5);
  s = shape(reply, {FaultKind::LongLength, 0}, 0x07);
  // The size follows the false length: 60 plus the 3 bytes it does not count gives 63, so the
  // frame is overlong but not cut short.
  EXPECT_EQ(s.bytes[1], 60);
  EXPECT_EQ(s.bytes.size(), 63u);
  EXPECT_TRUE(shape(reply, {FaultKind::HangUp, 0}, 0x07).hang_up);
  // Tells whether the command is still carried out under a fault. An error status replaces the
  // work, while a bad check byte only spoils the answer to a command that did run.
  EXPECT_FALSE(executes(FaultKind::ErrorStatus));
  EXPECT_TRUE(executes(FaultKind::BadCheck));
}

TEST(SimFaults, PlanAimsByCodeAndCountAndRandomIsSeeded) {
  FaultPlan plan;
  // Entries are used up by count: two picks pass, the third gets the error, the fourth falls to
  // the entry for every command, and after that the plan is empty and picks give None.
  plan.add(0x13, {FaultKind::None, 0}, 2);  // let two pass, then fail one
  plan.add(0x13, {FaultKind::ErrorStatus, 0}, 1);
  plan.add(kEveryCommand, {FaultKind::Silence, 0}, 1);
  EXPECT_EQ(plan.pick(0x13).kind, FaultKind::None);
  EXPECT_EQ(plan.pick(0x13).kind, FaultKind::None);
  EXPECT_EQ(plan.pick(0x13).kind, FaultKind::ErrorStatus);
  EXPECT_EQ(plan.pick(0x13).kind, FaultKind::Silence);
  EXPECT_EQ(plan.pick(0x13).kind, FaultKind::None);

  auto draw = [](std::uint32_t seed) {
    FaultPlan p;
    // The seed alone decides the sequence, so equal seeds must give equal draws and a failing run
    // can be replayed.
    p.random(seed, 50, {});
    std::vector<int> kinds;
    for (int i = 0; i < 200; ++i) kinds.push_back(static_cast<int>(p.pick(0x07).kind));
    return kinds;
  };
  const std::vector<int> a = draw(42);
  EXPECT_EQ(a, draw(42));
  EXPECT_NE(a, draw(43));
  const auto hit = std::count_if(a.begin(), a.end(), [](int k) { return k != 0; });
  // At a rate of 50 in 100, 200 picks give about 100 faults. The limits of 60 and 140 are wide
  // enough not to depend on the exact sequence of the seed.
  EXPECT_GT(hit, 60);
  EXPECT_LT(hit, 140);
  // A hang-up ends the line rather than one answer, and the random draw is expected to leave it
  // out; a plan entry has to ask for it.
  EXPECT_EQ(std::count(a.begin(), a.end(), static_cast<int>(FaultKind::HangUp)), 0);
}

}  // namespace
