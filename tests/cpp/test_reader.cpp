// The C++ wrapper (velkar.hpp) against the in-process simulator on a real
// pseudo-terminal: a card session through every wrapper method, the result
// codes as velkar::Error, the argument checks that keep short buffers away
// from the library, and the ownership of the handle. Built twice, as C++17
// and as C++20; the second also runs the std::span overloads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "sim/simulator.h"
#include "velkar.hpp"

namespace {

using velkar::BlockData;
using velkar::Key;
using velkar::key_a;
using velkar::key_b;
using velkar::Reader;
using velkar::request_all;
using velkar::request_idle;

// The key the sectors of a fresh simulated card open with. kNewA serves twice below: as the new
// key in the key changes, and as a wrong key for a sector that still has this one.
constexpr Key kTransport = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr Key kNewA = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
constexpr Key kNewB = {0x99, 0x88, 0x77, 0x66, 0x55, 0x44};

// A Reader closes its handle when it goes, so two copies would close the same one twice. It can
// only be moved, and a move may not throw.
static_assert(!std::is_copy_constructible_v<Reader> && !std::is_copy_assignable_v<Reader>);
static_assert(std::is_nothrow_move_constructible_v<Reader> &&
              std::is_nothrow_move_assignable_v<Reader>);
static_assert(std::is_base_of_v<std::runtime_error, velkar::Error>);
// The same 32 bits read as signed: 0xFFFFFFFF is -1 and 0x80000000 is INT_MIN. Before C++20 a
// plain conversion of such values is implementation-defined, and this file is also built as C++17.
static_assert(velkar::detail::as_int(0xFFFFFFFFu) == -1 &&
              velkar::detail::as_int(0x80000000u) == INT_MIN &&
              velkar::detail::as_int(0x7FFFFFFFu) == INT_MAX);

// What the file descriptor `fd` of this process is open on ("" when closed).
std::string fd_target(int fd) {
  char link[PATH_MAX] = {};
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminating zero, so the length comes from its result. For a closed
  // descriptor it returns -1, which becomes the empty string.
  const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

std::unique_ptr<velkar::sim::Simulator> started_simulator(bool announce = false) {
  velkar::sim::Options o;
  o.announce = announce;
  auto sim = std::make_unique<velkar::sim::Simulator>(o);
  EXPECT_TRUE(sim->start());
  return sim;
}

// The test framework builds this anew for each test, so a changed key or block does not reach the
// next one. sim is declared before reader and therefore destroyed after it: the handle is closed
// while the simulator is still there.
class Wrapper : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = started_simulator(true);
    reader = std::make_unique<Reader>(Reader::open(sim->slave_path(), 9600));
  }
  // A card must be selected and a key loaded before an authentication, hence this order; the
  // sector's blocks can be read and written afterwards. A failed ASSERT leaves only this helper,
  // not the test that called it.
  void open_sector(unsigned char sector) {
    ASSERT_EQ(reader->card(), sim->card_serial());
    reader->load_key(key_a, sector, kTransport);
    reader->authentication(key_a, sector);
  }
  // Reads the simulator's memory and not the reader, so a check does not depend on the read
  // command under test. Block b starts at byte 16 * b, block 4 at 64; b is not checked against the
  // size of the image.
  BlockData card_block(int b) const {
    const std::vector<std::uint8_t> image = sim->image();
    BlockData out{};
    std::memcpy(out.data(), image.data() + 16 * b, 16);
    return out;
  }
  std::uint64_t requests() const { return sim->counters().requests; }

  std::unique_ptr<velkar::sim::Simulator> sim;
  std::unique_ptr<Reader> reader;
};

TEST_F(Wrapper, ActivatesTheCardStepByStep) {
  EXPECT_EQ(reader->request(request_idle), 0x0004);
  const unsigned int serial = reader->anticoll();
  EXPECT_EQ(serial, sim->card_serial());
  EXPECT_EQ(reader->select(serial), 0x08);
  reader->halt();
  try {
    reader->request(request_idle);
    FAIL() << "a halted card answered a request for idle cards";
  } catch (const velkar::Error& e) {
    EXPECT_EQ(e.code(), RF_FAIL);
  }
  EXPECT_EQ(reader->card(request_all), sim->card_serial()) << "a request for all wakes it";
}

TEST_F(Wrapper, WritesAndReadsBlocksInBytesAndHex) {
  open_sector(1);
  BlockData data{};
  // Multiples of 17 run from 0x00 over 0x11 to 0xFF (15 * 17 = 255), so all sixteen bytes differ
  // and a swapped or shifted one shows.
  for (unsigned i = 0; i < 16; ++i) data[i] = static_cast<unsigned char>(i * 17);
  reader->write(4, data);
  EXPECT_EQ(reader->read(4), data);
  EXPECT_EQ(card_block(4), data) << "the card holds it";

  reader->write_hex(5, "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(reader->read_hex(5), "000102030405060708090A0B0C0D0E0F");

  reader->check_write(sim->card_serial(), 0, 6, data);
  EXPECT_EQ(card_block(6), data);
  reader->check_writehex(sim->card_serial(), 0, 6, "FFEEDDCCBBAA99887766554433221100");
  EXPECT_EQ(card_block(6)[0], 0xFF);
  EXPECT_EQ(card_block(6)[15], 0x00);

  // A braced list is one BlockData, in C++17 and beside the span overloads.
  reader->write(4, {0xDE, 0xAD});
  EXPECT_EQ(card_block(4), (BlockData{0xDE, 0xAD}));
}

TEST_F(Wrapper, LoadsKeysInBothFormsAndAuthenticatesWithThem) {
  ASSERT_EQ(reader->card(), sim->card_serial());
  reader->load_key_hex(key_a, 2, "ffffffffffff");
  reader->authentication(key_a, 2);
  reader->load_key(key_a, 5, kTransport);
  // Sector 2 authenticated with the key stored under sector 5.
  reader->authentication_2(key_a, 5, 2);
  reader->write(8, BlockData{1, 2, 3});
  EXPECT_EQ(card_block(8)[2], 3);
}

TEST_F(Wrapper, ValueBlocksDoTheirArithmeticOnTheCard) {
  open_sector(2);
  reader->initval(8, 100);
  EXPECT_EQ(reader->readval(8), 100);
  // increment and decrement leave their result in the card's working register; transfer writes it
  // to a block. 100 + 25 = 125, and 125 - 130 = -5 shows that values are signed.
  reader->increment(8, 25);
  reader->transfer(8);
  EXPECT_EQ(reader->readval(8), 125);
  reader->decrement(8, 130);
  reader->transfer(8);
  EXPECT_EQ(reader->readval(8), -5);
  // restore loads block 8 into the same register and transfer stores it in block 9, which copies
  // the value. -5 is 0xFFFFFFFB and is stored low byte first, so block 9 begins with 0xFB.
  reader->restore(8);
  reader->transfer(9);
  EXPECT_EQ(reader->readval(9), -5);
  EXPECT_EQ(card_block(9)[0], 0xFB);
}

TEST_F(Wrapper, CombinedCommandsNameTheCardBySerial) {
  const unsigned int serial = sim->card_serial();
  reader->load_key(key_a, 3, kTransport);
  reader->hl_authentication(request_all, serial, key_a, 3);
  BlockData data{};
  for (unsigned i = 0; i < 16; ++i) data[i] = static_cast<unsigned char>(0xA0 + i);
  reader->hl_write(request_all, 12, serial, data);
  const velkar::HLRead got = reader->hl_read(request_all, 12, serial);
  EXPECT_EQ(got.data, data);
  EXPECT_EQ(got.serial, serial);
  reader->hl_writehex(request_all, 13, serial, "0123456789abcdef0123456789ABCDEF");
  const velkar::HLReadHex text = reader->hl_readhex(request_all, 13, serial);
  EXPECT_EQ(text.text, "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(text.serial, serial);
  reader->hl_initval(request_all, 14, serial, 1000);
  velkar::HLValue v = reader->hl_increment(request_all, 14, serial, 234);
  EXPECT_EQ(v.value, 1234);
  EXPECT_EQ(v.serial, serial);
  v = reader->hl_decrement(request_all, 14, serial, 1000);
  EXPECT_EQ(v.value, 234);
  EXPECT_EQ(card_block(14)[0], 234) << "transferred at once";
}

TEST_F(Wrapper, ChangeB3ThenTheNewKeysAuthenticate) {
  open_sector(4);
  // Data blocks free (000), trailer 011 so that key B is a key.
  reader->changeb3(4, kNewA, {0, 0, 0, 3}, kNewB);
  // The card is selected anew, so that what follows rests on the new keys and not on the
  // authentication made with the old one. Key B is tried with a write to block 16, the first of
  // sector 4, and key A after another selection.
  reader->card();
  reader->load_key(key_b, 4, kNewB);
  reader->authentication(key_b, 4);
  reader->write(16, BlockData{7});
  EXPECT_EQ(card_block(16)[0], 7);
  reader->card();
  reader->load_key(key_a, 4, kNewA);
  reader->authentication(key_a, 4);
}

TEST_F(Wrapper, SixteenBitValuesAndKeyChange) {
  open_sector(0);
  reader->initval_ml(300);
  EXPECT_EQ(reader->readval_ml(), 300);
  // 300 is 0x012C and 180 is 0x00B4, so the subtraction has to borrow from the upper byte.
  reader->decrement_transfer(9, 120);
  EXPECT_EQ(reader->readval_ml(), 180);
  EXPECT_EQ(
      reader->change_ml(request_all, sim->card_serial(), "FFFFFFFFFFFF", 5, key_a, "112233445566"),
      sim->card_serial());
  // Block 23 is the trailer of sector 5 (4 * 5 + 3), and its first six bytes are key A. It is
  // taken from the simulator because a card does not give key A out when its trailer is read.
  const BlockData trailer = card_block(23);
  EXPECT_TRUE(std::equal(kNewA.begin(), kNewA.end(), trailer.begin()));
}

TEST_F(Wrapper, DeviceCommands) {
  reader->beep(500);
  EXPECT_EQ(sim->last_beep(), 500);
  reader->beep1(3);
  reader->dispmsg("12.5");
  EXPECT_EQ(sim->display_text(), "  12.5");
  reader->dispmsg("");
  const velkar::ReaderStatus status = reader->get_status();
  EXPECT_EQ(status[2], 0) << "9600 baud";
  EXPECT_EQ(status[6], 1) << "a card in the field";
  EXPECT_EQ(status[12], 2) << "two beeps";
  reader->config(0xD6, 0x0E);
  EXPECT_THROW(reader->card(), velkar::Error) << "the field is off";
  reader->config(0xC6, 0x0E);
  EXPECT_EQ(reader->card(), sim->card_serial());

  // The serial must be sent before get_sn() looks for it, as nothing here requests it. Its bytes
  // come low byte first: 11 22 33 44 reads as 0x44332211.
  sim->send_unasked({0x11, 0x22, 0x33, 0x44});
  EXPECT_EQ(reader->get_sn(), 0x44332211u);
}

TEST(WrapperFree, VersionAndComputedKeys) {
  EXPECT_EQ(velkar::lib_ver(), "ZAV_K8LIB_V3.00");
  EXPECT_EQ(velkar::cal_pwd(0x04030201), (Key{4, 10, 2, 8, 0, 6}));
  EXPECT_EQ(velkar::cal_pwd(0), Key{});
  // The number's four bytes count: a negative int is the same number.
  EXPECT_EQ(velkar::cal_pwd(static_cast<unsigned int>(-2)), velkar::cal_pwd(0xFFFFFFFEu));
  unsigned char raw[6];
  // The library's own function is given the negative int. -2 and 0xFFFFFFFE are the same 32 bits,
  // so both calls must give the same key.
  rf_CalPWD(-2, raw);
  const Key wrapped = velkar::cal_pwd(0xFFFFFFFEu);
  EXPECT_EQ(0, std::memcmp(raw, wrapped.data(), 6));
}

TEST(WrapperInit, FindsTheReaderAndSwitchesItsRate) {
  auto sim = started_simulator();
  Reader reader = Reader::init(sim->slave_path(), 19200);
  EXPECT_EQ(sim->baud(), 19200);
  EXPECT_EQ(reader.card(), sim->card_serial());
}

// --- results as exceptions ----------------------------------------------

struct ErrorCase {
  const char* what;
  std::function<void(Reader&)> call;
  int code;
  const char* function;
};

TEST_F(Wrapper, ResultsOtherThanOkThrowErrorWithTheirCode) {
  // The rows run on one Reader, in order. The unauthenticated read needs that no row before it has
  // opened a sector, which holds since those rows are all refused for their arguments.
  const ErrorCase cases[] = {
      {"sector 40", [](Reader& r) { r.load_key(key_a, 40, kTransport); }, RF_PARAM_ERROR,
       "rf_load_key"},
      {"hex key sector 16", [](Reader& r) { r.load_key_hex(key_a, 16, "FFFFFFFFFFFF"); },
       RF_PARAM_ERROR, "rf_load_key_hex"},
      {"hex block 64", [](Reader& r) { (void)r.read_hex(64); }, RF_PARAM_ERROR, "rf_read_hex"},
      {"request mode 2", [](Reader& r) { (void)r.card(2); }, RF_PARAM_ERROR, "rf_card"},
      {"config mode", [](Reader& r) { r.config(0x00, 0x0E); }, RF_PARAM_ERROR, "rf_config"},
      {"access value 8",
       [](Reader& r) {
         // An access condition has three bits, so 7 is the highest and 8 is the first value
         // refused.
         r.changeb3(1, kNewA, {0, 0, 8, 1}, kNewB);
       },
       RF_PARAM_ERROR, "rf_changeb3"},
      // With a failure pause: a refused read of a sector nobody opened.
      {"unauthenticated read", [](Reader& r) { (void)r.read(4); }, RF_READ_ERROR, "rf_read"},
      {"wrong key",
       [](Reader& r) {
         r.card();
         r.load_key(key_a, 3, kNewA);
         r.authentication(key_a, 3);
       },
       RF_FAIL, "rf_authentication"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.call(*reader);
      ADD_FAILURE() << "no exception";
    } catch (const velkar::Error& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_STREQ(e.function(), c.function);
      EXPECT_STREQ(e.name(), velkar::result_name(c.code));
      const std::string expected = std::string(c.function) + " returned " +
                                   velkar::result_name(c.code) + " (" + std::to_string(c.code) +
                                   "): " + velkar::result_text(c.code);
      EXPECT_EQ(e.what(), expected);
    }
  }
}

TEST_F(Wrapper, SilenceIsNoResponse) {
  sim->inject(0x01, {velkar::sim::FaultKind::Silence, 0}, 1);
  try {
    (void)reader->card();
    FAIL() << "no exception";
  } catch (const velkar::Error& e) {
    EXPECT_EQ(e.code(), RF_NO_RESPONSE);
    EXPECT_EQ(e.what(), std::string("rf_card returned RF_NO_RESPONSE (-132): ") +
                            rf_result_text(RF_NO_RESPONSE));
  }
  EXPECT_EQ(reader->card(), sim->card_serial()) << "the next exchange is clean";
}

TEST(WrapperOpen, DevicesThatDoNotOpenThrowOpenError) {
  const struct {
    // The open is wrapped in a function so that its exception is thrown inside the try below. An
    // int argument is a port index and goes to rf_open or rf_init, a string to the _device
    // functions.
    std::function<Reader()> start;
    const char* function;
  } cases[] = {
      {[] { return Reader::open("/nonexistent/velkar-tty", 9600); }, "rf_open_device"},
      {[] { return Reader::init("/nonexistent/velkar-tty", 9600); }, "rf_init_device"},
      {[] { return Reader::open(std::string(), 9600); }, "rf_open_device"},
      // Port index 4000 is /dev/ttyS4000, which no machine has.
      {[] { return Reader::open(4000, 9600); }, "rf_open"},
      {[] { return Reader::init(4000, 9600); }, "rf_init"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    try {
      (void)c.start();
      ADD_FAILURE() << "opened";
    } catch (const velkar::Error& e) {
      EXPECT_EQ(e.code(), RF_OPEN_ERROR);
      EXPECT_STREQ(e.function(), c.function);
      EXPECT_EQ(e.what(), std::string(c.function) +
                              " returned RF_OPEN_ERROR (-130): " + rf_result_text(RF_OPEN_ERROR));
    }
  }
}

TEST(WrapperErrors, UnknownCodesAreNamedAsSuch) {
  const velkar::Error e(77, "rf_beep");
  EXPECT_STREQ(e.what(), "rf_beep returned RF_UNKNOWN (77): unknown result");
  EXPECT_EQ(e.code(), 77);
}

// Widths the library would read past: refused before anything is sent.
TEST_F(Wrapper, WrongTextWidthsAreRefusedBeforeTheLibrarySeesThem) {
  // A key is 12 hex digits and a block 32; the hex rows fall short or run over, some by a single
  // digit (31 and 33). The exception is std::invalid_argument and not velkar::Error, as there is
  // no result code to report.
  const std::pair<const char*, std::function<void(Reader&)>> cases[] = {
      {"short key text", [](Reader& r) { r.load_key_hex(key_a, 1, "FFFFFFFFFF"); }},
      {"long key text", [](Reader& r) { r.load_key_hex(key_a, 1, "FFFFFFFFFFFFFF"); }},
      {"short block text", [](Reader& r) { r.write_hex(4, "00112233"); }},
      {"check write text", [](Reader& r) { r.check_writehex(1, 0, 4, std::string(33, '0')); }},
      {"combined write text", [](Reader& r) { r.hl_writehex(1, 4, 1, std::string(31, '0')); }},
      {"first key of a change",
       [](Reader& r) { (void)r.change_ml(1, 1, "FFFF", 5, 0, "112233445566"); }},
      {"second key of a change",
       [](Reader& r) { (void)r.change_ml(1, 1, "FFFFFFFFFFFF", 5, 0, ""); }},
      {"display text", [](Reader& r) { r.dispmsg(std::string(256, '8')); }},
  };
  const std::uint64_t before = requests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_THROW(c.second(*reader), std::invalid_argument);
  }
  reader->dispmsg(std::string(255, '8'));  // the longest that fits the length byte
  EXPECT_EQ(requests(), before + 1) << "only the display text of 255 went to the reader";
  // 9 characters, the zero and 8 more make 18. The explicit length keeps the zero inside the
  // string; without it the string would end there and name /dev/null.
  const std::string with_zero("/dev/null\0/dev/tty", 18);
  EXPECT_THROW((void)Reader::open(with_zero, 9600), std::invalid_argument);
}

// --- ownership of the handle ----------------------------------------------

TEST(WrapperOwnership, AMovedFromReaderClosesNothing) {
  auto sim = started_simulator();
  const std::string tty = sim->slave_path();
  int handle = -1;
  {
    Reader outer = Reader::open(tty, 9600);
    handle = outer.handle();
    ASSERT_EQ(fd_target(handle), tty);
    {
      Reader moved = std::move(outer);
      EXPECT_EQ(moved.handle(), handle);
      EXPECT_FALSE(outer.is_open());
      EXPECT_FALSE(static_cast<bool>(outer));
      EXPECT_EQ(outer.handle(), -1);
      EXPECT_THROW((void)outer.card(), std::logic_error) << "a moved-from Reader makes no call";
      outer = std::move(moved);  // back again, through assignment
      EXPECT_FALSE(moved.is_open());
    }
    // `moved` is gone; the handle it once held is still open and works.
    EXPECT_EQ(fd_target(handle), tty);
    EXPECT_EQ(outer.card(), sim->card_serial());
  }
  // Compared with the device name and not with an empty string, since something else in the
  // process may have taken the number by now.
  EXPECT_NE(fd_target(handle), tty) << "the last owner closed it";
}

TEST(WrapperOwnership, AssignmentClosesTheHandleItReplaces) {
  auto first = started_simulator();
  auto second = started_simulator();
  Reader a = Reader::open(first->slave_path(), 9600);
  Reader b = Reader::open(second->slave_path(), 9600);
  const int replaced = b.handle();
  const int kept = a.handle();
  b = std::move(a);
  EXPECT_NE(fd_target(replaced), second->slave_path());
  EXPECT_EQ(b.handle(), kept);
  EXPECT_EQ(b.card(), first->card_serial());
  Reader& same = b;
  // An assignment that closed its own handle before taking the other's would here close the very
  // one it is meant to keep.
  b = std::move(same);
  EXPECT_EQ(b.handle(), kept) << "assigning a Reader to itself keeps its handle open";
  EXPECT_EQ(fd_target(kept), first->slave_path());
}

TEST(WrapperOwnership, ReleaseAndAdoptPassTheHandleOn) {
  auto sim = started_simulator();
  const std::string tty = sim->slave_path();
  int handle = -1;
  {
    Reader r = Reader::open(tty, 9600);
    // release() hands the handle to the caller, so the Reader that goes at the end of this block
    // closes nothing. From here until adopt() takes it over, closing it is up to the test.
    handle = r.release();
    EXPECT_FALSE(r.is_open());
  }
  ASSERT_EQ(fd_target(handle), tty) << "a released handle stays open";
  {
    Reader adopted = Reader::adopt(handle);
    EXPECT_EQ(adopted.card(), sim->card_serial());
    adopted.close();
    EXPECT_NE(fd_target(handle), tty);
    // After the first close the number may belong to another file, so closing it again, here or in
    // the destructor, could hit that one.
    adopted.close();  // a second close does nothing
    EXPECT_THROW(adopted.beep(1), std::logic_error);
  }
}

#ifdef VELKAR_HPP_SPAN
// Caller-owned storage of the right fixed width: C arrays and parts of a
// larger buffer, read into in place without touching the bytes around.
TEST_F(Wrapper, SpanOverloadsReadAndWriteCallerStorage) {
  ASSERT_EQ(reader->card(), sim->card_serial());
  // A C array of six converts to a span of fixed length six; an array of another length would not
  // compile.
  const unsigned char key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  reader->load_key(key_a, 1, key);
  reader->authentication(key_a, 1);

  std::vector<unsigned char> image(64, 0xEE);
  for (unsigned i = 0; i < 16; ++i) image[16 + i] = static_cast<unsigned char>(i + 1);
  // The template arguments are offset and count: bytes 16 to 31, as a span whose length is part of
  // its type. subspan(16, 16) would give a length known only at run time, which does not convert
  // to the fixed one by itself.
  reader->write(4, std::span(image).subspan<16, 16>());
  reader->check_write(sim->card_serial(), 0, 5, std::span(image).subspan<16, 16>());
  EXPECT_EQ(card_block(4)[15], 16);
  EXPECT_EQ(card_block(5)[0], 1);

  // 16 bytes lie before and 16 after the part that is read; positions 15 and 32 are its direct
  // neighbours and must keep 0x5A.
  std::vector<unsigned char> back(48, 0x5A);
  reader->read(4, std::span(back).subspan<16, 16>());
  EXPECT_TRUE(std::equal(back.begin() + 16, back.begin() + 32, image.begin() + 16));
  EXPECT_EQ(back[15], 0x5A);
  EXPECT_EQ(back[32], 0x5A);

  unsigned char status[16];
  std::memset(status, 0xEE, sizeof status);
  // The status takes 14 of the 16 bytes, so byte 14 is the first that must keep its 0xEE.
  reader->get_status(std::span(status).first<14>());
  EXPECT_EQ(status[6], 1);
  EXPECT_EQ(status[14], 0xEE);

  const unsigned int serial = sim->card_serial();
  unsigned char block[16] = {};
  const unsigned char fill[16] = {9, 8, 7};
  reader->hl_write(request_all, 6, serial, fill);
  EXPECT_EQ(reader->hl_read(request_all, 6, serial, block), serial);
  EXPECT_EQ(block[2], 7);

  reader->card();
  reader->load_key(key_a, 4, key);
  reader->authentication(key_a, 4);
  const unsigned char a[6] = {1, 2, 3, 4, 5, 6}, b[6] = {6, 5, 4, 3, 2, 1};
  reader->changeb3(4, a, {0, 0, 0, 1}, b);
  // Block 19 is the trailer of sector 4 (4 * 4 + 3): key A in bytes 0 to 5, the access bytes in 6
  // to 9, key B from 10 on.
  EXPECT_EQ(card_block(19)[10], 6) << "key B as given";

  unsigned char computed[6];
  velkar::cal_pwd(0x04030201, computed);
  EXPECT_EQ(computed[1], 10);
}
#endif

}  // namespace
