// The library end to end against the simulator over a real pseudo-terminal,
// one test per command family.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "sim/simulator.h"
#include "tests/pty/sim_helpers.h"
#include "velkar.h"

namespace {

using namespace std::chrono;
using velkar::sim::Fault;
using velkar::sim::FaultKind;

// The tests expect an untouched sector to open with this key, so open_sector uses it as the
// default.
const unsigned char kTransport[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// The same six bytes appear as hex text in the rf_change_ml call, and block 23 is compared with
// this array, so the two must change together.
const unsigned char kNewA[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const unsigned char kNewB[6] = {0x99, 0x88, 0x77, 0x66, 0x55, 0x44};
constexpr unsigned char kKeyA = 0, kKeyB = 4;  // key selection of the reader
constexpr unsigned char kIdle = 0, kAll = 1;   // request modes

// gtest builds a new fixture object for each test, so card contents, loaded keys and counters
// start afresh and no test depends on another's order.
class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    velkar::sim::Options o;
    // With this set, insert_card makes the reader send an unasked frame with the card's serial,
    // which sent_unasked counts and GetSN takes in.
    o.announce = true;
    sim = std::make_unique<velkar::sim::Simulator>(o);
    ASSERT_TRUE(sim->start());
    handle = rf_open_device(sim->slave_path().c_str(), 9600);
    ASSERT_GE(handle, 0);
  }
  void TearDown() override {
    // TearDown runs even when an assertion in SetUp failed, so the handle may still be -1 here.
    // The port is closed before the simulator member is destroyed.
    if (handle >= 0) rf_exit(handle);
  }
  // An ASSERT in a helper leaves only the helper: the failure is recorded, but the calling test
  // goes on with its next line.
  void take_up() {
    unsigned int serial = 0;
    ASSERT_EQ(rf_card(handle, kAll, &serial), RF_OK);
    ASSERT_EQ(serial, sim->card_serial());
  }
  // Needs a card already taken up. The key goes into the reader first because the authentication
  // names only key type and sector. Sector s covers blocks 4s to 4s+3, so sector 1 opens blocks 4
  // to 7.
  void open_sector(unsigned char sector, const unsigned char* key = kTransport) {
    ASSERT_EQ(rf_load_key(handle, kKeyA, sector, key), RF_OK);
    ASSERT_EQ(rf_authentication(handle, kKeyA, sector), RF_OK);
  }
  // Whether the reader has sent `n` unasked frames by now, waited for.
  bool sent_unasked(std::uint64_t n) {
    // The counter runs from the simulator's start, so a second wait in the same test must ask for
    // 2. The comparison is "at least", so a later frame cannot make the wait miss its mark.
    return velkar::simtest::eventually([&] { return sim->counters().unasked >= n; });
  }
  // Looks at the card directly, not through the library. The pointer refers to the member copy and
  // holds only until the next call, which replaces that copy. Block 4 starts at byte 64.
  const unsigned char* block(int b) {
    image = sim->image();
    return image.data() + 16 * b;
  }

  std::unique_ptr<velkar::sim::Simulator> sim;
  // -1 means no port is open, which is what TearDown tests for.
  int handle = -1;
  std::vector<std::uint8_t> image;
};

TEST_F(Library, TakesUpTheCardAndReadsItsSerial) {
  unsigned short answer = 0;
  ASSERT_EQ(rf_request(handle, kIdle, &answer), RF_OK);
  EXPECT_EQ(answer, 0x0004);
  unsigned int serial = 0;
  ASSERT_EQ(rf_anticoll(handle, 0, &serial), RF_OK);
  EXPECT_EQ(serial, velkar::sim::kDefaultSerial);
  unsigned char sak = 0;
  ASSERT_EQ(rf_select(handle, serial, &sak), RF_OK);
  EXPECT_EQ(sak, 0x08);
  ASSERT_EQ(rf_halt(handle), RF_OK);
  EXPECT_EQ(rf_request(handle, kIdle, &answer), RF_FAIL) << "a halted card sleeps through it";
  // Cleared so that the comparison below cannot pass on the serial left by rf_anticoll. The kAll
  // request reaches the halted card that kIdle has just missed.
  serial = 0;
  EXPECT_EQ(rf_card(handle, kAll, &serial), RF_OK);
  EXPECT_EQ(serial, velkar::sim::kDefaultSerial);
}

TEST_F(Library, AuthenticatesWithTheRightKeyAndNotTheWrong) {
  take_up();
  ASSERT_EQ(rf_load_key_hex(handle, kKeyA, 2, "ffffffffffff"), RF_OK);
  EXPECT_EQ(rf_authentication(handle, kKeyA, 2), RF_OK);
  // Loading a key that does not fit still succeeds, as the mismatch shows only when the card is
  // asked to authenticate.
  ASSERT_EQ(rf_load_key(handle, kKeyA, 3, kNewA), RF_OK);
  EXPECT_EQ(rf_authentication(handle, kKeyA, 3), RF_FAIL);
  unsigned char data[16];
  // Block 8 lies in sector 2, which was opened with the right key above, so the error must come
  // from the later failure on sector 3.
  EXPECT_EQ(rf_read(handle, 8, data), RF_READ_ERROR) << "the failed authentication closed the card";
}

TEST_F(Library, WritesBlocksAndReadsThemBack) {
  take_up();
  open_sector(1);
  unsigned char data[16], back[16] = {};
  // Gives 0x00, 0x11, 0x22 up to 15 * 17 = 0xFF, so sixteen different bytes that expose a shifted
  // or swapped position.
  for (int i = 0; i < 16; ++i) data[i] = static_cast<unsigned char>(i * 17);
  ASSERT_EQ(rf_write(handle, 4, data), RF_OK);
  ASSERT_EQ(rf_read(handle, 4, back), RF_OK);
  EXPECT_EQ(0, std::memcmp(data, back, 16));
  EXPECT_EQ(0, std::memcmp(block(4), data, 16)) << "the card holds it";

  ASSERT_EQ(rf_write_hex(handle, 5, "000102030405060708090a0b0c0d0e0f"), RF_OK);
  // 32 hex digits and the terminating null. Input may be lower case, but the text read back is
  // upper case.
  char text[33] = {};
  ASSERT_EQ(rf_read_hex(handle, 5, text), RF_OK);
  EXPECT_STREQ(text, "000102030405060708090A0B0C0D0E0F");

  // Nothing has written block 6 before this, so the match in the card image shows that the call
  // itself stores the data.
  ASSERT_EQ(rf_check_write(handle, sim->card_serial(), 0, 6, data), RF_OK);
  EXPECT_EQ(0, std::memcmp(block(6), data, 16));
  ASSERT_EQ(rf_check_writehex(handle, sim->card_serial(), 0, 6, "FFEEDDCCBBAA99887766554433221100"),
            RF_OK);
  EXPECT_EQ(block(6)[0], 0xFF);

  // Block 0 is the maker's and the trailer hides key A.
  EXPECT_EQ(rf_write(handle, 0, data), RF_FAIL);
  take_up();
  open_sector(1);
  ASSERT_EQ(rf_read(handle, 7, back), RF_OK);
  // Block 7 is the last of sector 1: six bytes of key A read as zeros, four bytes of access
  // conditions, then key B, which is readable under these conditions.
  const unsigned char trailer[16] = {0,    0,    0,    0,    0,    0,    0xFF, 0x07,
                                     0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(0, std::memcmp(back, trailer, 16));
}

TEST_F(Library, ValueBlocksDoTheirArithmeticOnTheCard) {
  take_up();
  open_sector(2);
  ASSERT_EQ(rf_initval(handle, 8, 100), RF_OK);
  int value = 0;
  ASSERT_EQ(rf_readval(handle, 8, &value), RF_OK);
  EXPECT_EQ(value, 100);
  // The sum stays in the card's internal register until rf_transfer stores it in a block. The
  // value goes 100, 125, then 125 - 130 = -5, so it also has to be signed.
  ASSERT_EQ(rf_increment(handle, 8, 25), RF_OK);
  ASSERT_EQ(rf_transfer(handle, 8), RF_OK);
  ASSERT_EQ(rf_readval(handle, 8, &value), RF_OK);
  EXPECT_EQ(value, 125);
  ASSERT_EQ(rf_decrement(handle, 8, 130), RF_OK);
  ASSERT_EQ(rf_transfer(handle, 8), RF_OK);
  ASSERT_EQ(rf_readval(handle, 8, &value), RF_OK);
  EXPECT_EQ(value, -5);
  // Restore loads block 8 into the register and the transfer names block 9, which together copy
  // the value from one block to the other.
  ASSERT_EQ(rf_restore(handle, 8), RF_OK);
  ASSERT_EQ(rf_transfer(handle, 9), RF_OK);
  value = 0;
  ASSERT_EQ(rf_readval(handle, 9, &value), RF_OK);
  EXPECT_EQ(value, -5);
  // -5 is 0xFFFFFFFB, stored low byte first, so byte 0 is 0xFB. Its inverse is 0x00000004, so byte
  // 4 is 0x04.
  EXPECT_EQ(block(9)[0], 0xFB);
  EXPECT_EQ(block(9)[4], 0x04) << "stored as value, inverted value, value";
}

// There is no take_up here: the combined calls are given the serial and reach the card by it. The
// key must still be loaded beforehand, as the authentication call carries none.
TEST_F(Library, CombinedCommandsNameTheCardBySerial) {
  const unsigned int serial = sim->card_serial();
  ASSERT_EQ(rf_load_key(handle, kKeyA, 3, kTransport), RF_OK);
  ASSERT_EQ(rf_HL_authentication(handle, kAll, serial, kKeyA, 3), RF_OK);
  unsigned char data[16];
  for (int i = 0; i < 16; ++i) data[i] = static_cast<unsigned char>(0xA0 + i);
  ASSERT_EQ(rf_HL_write(handle, kAll, 12, serial, data), RF_OK);
  unsigned char back[16] = {};
  unsigned int serial_out = 0;
  ASSERT_EQ(rf_HL_read(handle, kAll, 12, serial, back, &serial_out), RF_OK);
  EXPECT_EQ(0, std::memcmp(back, data, 16));
  EXPECT_EQ(serial_out, serial);
  ASSERT_EQ(rf_HL_writehex(handle, kAll, 13, serial, "0123456789abcdef0123456789ABCDEF"), RF_OK);
  char text[33] = {};
  ASSERT_EQ(rf_HL_readhex(handle, kAll, 13, serial, text, &serial_out), RF_OK);
  EXPECT_STREQ(text, "0123456789ABCDEF0123456789ABCDEF");
  const int start = 1000;
  ASSERT_EQ(rf_HL_initval(handle, kAll, 14, serial, &start), RF_OK);
  int value = 0;
  serial_out = 0;
  ASSERT_EQ(rf_HL_increment(handle, kAll, 14, serial, 234, &serial_out, &value), RF_OK);
  EXPECT_EQ(value, 1234);
  EXPECT_EQ(serial_out, serial);
  ASSERT_EQ(rf_HL_decrement(handle, kAll, 14, serial, 1000, &serial_out, &value), RF_OK);
  EXPECT_EQ(value, 234);
  // No rf_transfer was called, yet the image already holds 1000 + 234 - 1000 = 234, which fits in
  // the first byte.
  EXPECT_EQ(block(14)[0], 234) << "the combined value commands transfer at once";
  EXPECT_EQ(rf_HL_read(handle, kAll, 12, serial + 1, back, &serial_out), RF_FAIL) << "another card";
}

// Replacing keys and access conditions needs the sector open under its old key. The failing
// authentication comes last because a failure closes the card for what follows.
TEST_F(Library, ChangeB3ThenTheNewKeysAuthenticate) {
  take_up();
  open_sector(4);
  // Data blocks free (000), trailer 011 so that key B is a key.
  ASSERT_EQ(rf_changeb3(handle, 4, kNewA, 0, 0, 0, 3, 0, kNewB), RF_OK);
  take_up();
  ASSERT_EQ(rf_load_key(handle, kKeyA, 4, kNewA), RF_OK);
  EXPECT_EQ(rf_authentication(handle, kKeyA, 4), RF_OK);
  take_up();
  ASSERT_EQ(rf_load_key(handle, kKeyB, 4, kNewB), RF_OK);
  EXPECT_EQ(rf_authentication(handle, kKeyB, 4), RF_OK);
  unsigned char data[16] = {1, 2, 3};
  // Block 16 is the first of sector 4, and this write runs under key B, so it checks the new
  // access conditions as well as the key.
  EXPECT_EQ(rf_write(handle, 16, data), RF_OK);
  take_up();
  ASSERT_EQ(rf_load_key(handle, kKeyA, 4, kTransport), RF_OK);
  EXPECT_EQ(rf_authentication(handle, kKeyA, 4), RF_FAIL) << "the transport key is gone";
}

TEST_F(Library, SixteenBitValuesAndKeyChange) {
  take_up();
  open_sector(0);
  ASSERT_EQ(rf_initval_ml(handle, 300), RF_OK);
  unsigned short value = 0;
  ASSERT_EQ(rf_readval_ml(handle, &value), RF_OK);
  EXPECT_EQ(value, 300);
  // Only sector 0 is open and block 9 would belong to sector 2, yet 300 - 120 = 180 is expected
  // from rf_readval_ml, so the decrement works on the same value as the two _ml calls. It needs no
  // separate transfer.
  ASSERT_EQ(rf_decrement_transfer(handle, 9, 120), RF_OK);
  ASSERT_EQ(rf_readval_ml(handle, &value), RF_OK);
  EXPECT_EQ(value, 180);

  unsigned int serial_out = 0;
  ASSERT_EQ(rf_change_ml(handle, kAll, sim->card_serial(), "FFFFFFFFFFFF", 5, kKeyA, "112233445566",
                         &serial_out),
            RF_OK);
  EXPECT_EQ(serial_out, sim->card_serial());
  // Sector 5 ends with block 4 * 5 + 3 = 23, whose first six bytes are key A. The image is used
  // because a read through the reader returns that key as zeros.
  EXPECT_EQ(0, std::memcmp(block(23), kNewA, 6));
}

TEST_F(Library, BeepDisplayStatusAndConfig) {
  EXPECT_EQ(rf_beep(handle, 500), RF_OK);
  EXPECT_EQ(sim->last_beep(), 500);
  EXPECT_EQ(rf_beep1(handle, 3), RF_OK);
  EXPECT_EQ(rf_dispmsg(handle, 4, "12.5"), RF_OK);
  EXPECT_EQ(sim->display_text(), "  12.5");
  unsigned char status[15];
  // The fill marks bytes the library leaves alone: index 14 must still be 0xEE afterwards, so the
  // call may not write beyond the first 14 bytes.
  std::memset(status, 0xEE, sizeof status);
  ASSERT_EQ(rf_get_status(handle, status), RF_OK);
  EXPECT_EQ(status[2], 0) << "9600 baud";
  EXPECT_EQ(status[6], 1) << "a card in the field";
  EXPECT_EQ(status[12], 2) << "two beeps";
  EXPECT_EQ(status[14], 0xEE);
  EXPECT_EQ(rf_config(handle, 0xD6, 0x0E), RF_OK);
  unsigned int serial = 0;
  EXPECT_EQ(rf_card(handle, kAll, &serial), RF_FAIL) << "the field is off";
  // Switches the field on again, so the card that was out of reach a moment ago answers the next
  // rf_card.
  EXPECT_EQ(rf_config(handle, 0xC6, 0x0E), RF_OK);
  EXPECT_EQ(rf_card(handle, kAll, &serial), RF_OK);
}

// GetSN waits one read time-out per byte; the frames are waited for on the
// reader's side first, so a reader thread running late on a busy machine
// cannot make the frame miss that window.
TEST_F(Library, GetSNTakesInUnaskedFrames) {
  // The first byte sent is the lowest of the serial, so 11 22 33 44 becomes 0x44332211.
  sim->send_unasked({0x11, 0x22, 0x33, 0x44});
  ASSERT_TRUE(sent_unasked(1));
  unsigned int serial = 0;
  ASSERT_EQ(GetSN(handle, &serial), RF_OK);
  EXPECT_EQ(serial, 0x44332211u);
  sim->remove_card();
  sim->insert_card();  // announced
  // Two, because the count still includes the frame sent by hand above.
  ASSERT_TRUE(sent_unasked(2));
  serial = 0;
  ASSERT_EQ(GetSN(handle, &serial), RF_OK);
  EXPECT_EQ(serial, sim->card_serial());
}

TEST_F(Library, CardLeavingTheFieldEndsTheSession) {
  take_up();
  open_sector(1);
  sim->remove_card();
  unsigned int serial = 0;
  EXPECT_EQ(rf_card(handle, kAll, &serial), RF_FAIL);
  sim->insert_card();
  // Take in the announcement first, or it could pass for the next answer.
  ASSERT_TRUE(sent_unasked(1));
  ASSERT_EQ(GetSN(handle, &serial), RF_OK);
  take_up();
  unsigned char data[16];
  // Sector 1 was open before the card left. Taking the card up again restores contact with it, but
  // block 4 needs a new authentication.
  EXPECT_EQ(rf_read(handle, 4, data), RF_READ_ERROR) << "authentication did not survive";
}

// rf_card has no failure pause, so the faults cost little time here.
struct LineFault {
  Fault fault;
  int expected;
};

// Library already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class LibraryFaults : public Library, public ::testing::WithParamInterface<LineFault> {};

TEST_P(LibraryFaults, ReachTheCallerAsResultCodes) {
  // The count of 1 uses the fault up on the first rf_card, leaving the second call to show that
  // the link recovers.
  sim->inject(0x01, GetParam().fault, 1);
  unsigned int serial = 0;
  EXPECT_EQ(rf_card(handle, kAll, &serial), GetParam().expected)
      << velkar::sim::fault_name(GetParam().fault.kind);
  // The next exchange is clean: the purge drops whatever was left over.
  serial = 0;
  EXPECT_EQ(rf_card(handle, kAll, &serial), RF_OK);
  EXPECT_EQ(serial, sim->card_serial());
}

// The two Noise rows pin the limit: the answer is still found with 4 but given up with 5. Surplus
// bytes after a good answer do no harm, while a wrong check byte or length turns it into RF_FAIL.
INSTANTIATE_TEST_SUITE_P(Table, LibraryFaults,
                         ::testing::Values(LineFault{{FaultKind::Noise, 4}, RF_OK},
                                           LineFault{{FaultKind::Noise, 5}, RF_NO_RESPONSE},
                                           LineFault{{FaultKind::BadCheck, 0}, RF_FAIL},
                                           LineFault{{FaultKind::ErrorStatus, 0}, RF_FAIL},
                                           LineFault{{FaultKind::Surplus, 0}, RF_OK},
                                           LineFault{{FaultKind::LongLength, 0}, RF_FAIL},
                                           // 100 ms apart: half the library's 200 ms wait per
                                           // byte, so a reader thread running late does not
                                           // turn slow into missing.
                                           LineFault{{FaultKind::SlowBytes, 100}, RF_OK},
                                           LineFault{{FaultKind::Silence, 0}, RF_NO_RESPONSE}),
                         [](const ::testing::TestParamInfo<LineFault>& i) {
                           // The number keeps the names unique, which gtest requires: without it
                           // both Noise rows would be called the same.
                           return std::string(velkar::sim::fault_name(i.param.fault.kind)) +
                                  std::to_string(i.param.fault.param);
                         });

}  // namespace
