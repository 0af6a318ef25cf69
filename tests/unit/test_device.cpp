// Reader device commands: configuration, status, buzzer, display, frames
// the reader sends unasked, and the version text.
#include <gtest/gtest.h>

#include <string>

#include "tests/unit/command_rows.h"

namespace velkar::testing {
namespace {

// Checks the reader's own commands by the frames they write and the bytes they hand back. Two
// tables run through the shared CommandRow and ArgumentCheck tests; the rest script a port
// directly for what tables can't express, such as display encoding and buffer limits. Commands get
// their answer through reply, after the request is written, while GetSN only listens, so its
// frames are preloaded as waiting input. Buffers are filled with marker values first, so that any
// byte written too many shows.
const Row kDeviceRows[] = {
    {"rf_config", [](int h, Outputs&) { return rf_config(h, 0xC6, 0x0E); },
     bytes("A7 03 12 C6 0E 7E"), 10, 1000, RF_FAIL, false, nullptr},
    {"rf_get_status", [](int h, Outputs& o) { return rf_get_status(h, o.at(0)); },
     bytes("A7 01 11 B7"), 0, 1000, RF_FAIL, false, [](Outputs& e) { e.put(0, pattern(2, 14)); }},
    {"rf_beep", [](int h, Outputs&) { return rf_beep(h, 0x01F4); }, bytes("A7 03 14 F4 01 45"), 10,
     1000, RF_FAIL, false, nullptr},
    {"rf_beep1", [](int h, Outputs&) { return rf_beep1(h, 0x01F4); }, bytes("A7 03 20 F4 01 71"),
     10, 1000, RF_FAIL, false, nullptr},
    {"rf_dispmsg", [](int h, Outputs&) { return rf_dispmsg(h, 4, "12.5"); },
     bytes("A7 06 31 20 20 01 12 05 86"), 0, 1000, RF_FAIL, false, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Device, CommandRow, ::testing::ValuesIn(kDeviceRows), row_name<Row>);

// Captures both values by copy, because the returned call lives on in the table after this
// function has ended.
Call config(unsigned char mode, unsigned char value) {
  return [=](int h, Outputs&) { return rf_config(h, mode, value); };
}

// Only C6 or D6 together with 0E is accepted. The refused rows try neighbouring values, the two
// arguments swapped, and zeros; their request is empty because nothing may be written.
const ArgRow kDeviceArgs[] = {
    {"config_C6_0E", config(0xC6, 0x0E), true, bytes("A7 03 12 C6 0E 7E")},
    {"config_D6_0E", config(0xD6, 0x0E), true, bytes("A7 03 12 D6 0E 6E")},
    {"config_C6_0F", config(0xC6, 0x0F), false, {}},
    {"config_C6_0D", config(0xC6, 0x0D), false, {}},
    {"config_D6_00", config(0xD6, 0x00), false, {}},
    {"config_C5_0E", config(0xC5, 0x0E), false, {}},
    {"config_C7_0E", config(0xC7, 0x0E), false, {}},
    {"config_D7_0E", config(0xD7, 0x0E), false, {}},
    {"config_0E_C6", config(0x0E, 0xC6), false, {}},
    {"config_00_00", config(0x00, 0x00), false, {}},
};
INSTANTIATE_TEST_SUITE_P(Device, ArgumentCheck, ::testing::ValuesIn(kDeviceArgs), row_name<ArgRow>);

// Both ends of the 16-bit range go out unchanged. Each call needs its own scripted answer, and the
// three frames add up in the log.
TEST(Beep, EveryValueIsSentAsItIs) {
  ScriptedPort port;
  const int h = port.open();
  port.reply(ok_response());
  ASSERT_EQ(rf_beep(h, 0xFFFF), RF_OK);
  port.reply(ok_response());
  ASSERT_EQ(rf_beep(h, 0), RF_OK);
  port.reply(ok_response());
  ASSERT_EQ(rf_beep1(h, 0), RF_OK);
  Bytes expected = bytes("A7 03 14 FF FF B0");
  for (std::uint8_t b : bytes("A7 03 14 00 00 B0 A7 03 20 00 00 84")) expected.push_back(b);
  EXPECT_EQ(port.written(), expected);
}

TEST(GetStatus, WorkedExampleFillsExactlyFourteenBytes) {
  ScriptedPort port;
  const int h = port.open();
  // Length 0x10 is 16: two status bytes and the fourteen that are copied out.
  port.reply(bytes("A7 10 00 00 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E B8"));
  unsigned char status[16];
  std::memset(status, 0xEE, sizeof status);
  ASSERT_EQ(rf_get_status(h, status), RF_OK);
  // The length is given explicitly because no terminating zero is written.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(status), 14), "ABCDEFGHIJKLMN");
  EXPECT_EQ(status[14], 0xEE);
  EXPECT_EQ(status[15], 0xEE);
}

// The display bytes sent for a message, given as its characters.
Bytes display_bytes(const std::string& message) {
  ScriptedPort port;
  const int h = port.open();
  port.reply(ok_response());
  // The length travels as one byte, so a message can have at most 255 characters; 256 would wrap
  // to 0.
  EXPECT_EQ(rf_dispmsg(h, static_cast<unsigned char>(message.size()), message.data()), RF_OK);
  const Bytes frame = port.written();
  EXPECT_EQ(frame.size(), 9u);
  // A fatal ASSERT can't be used in a function that returns a value, so a wrong size is reported
  // above and the slice skipped here.
  if (frame.size() != 9u) return {};
  // Skips A7, the length and the command, and leaves out the check byte.
  return Bytes(frame.begin() + 3, frame.begin() + 8);
}

// The message is a std::string so that it can contain a zero byte.
struct Display {
  std::string message;
  const char* sent;
};

class DisplayExamples : public ::testing::TestWithParam<Display> {};

TEST_P(DisplayExamples, SendsTheFiveDisplayBytes) {
  EXPECT_EQ(display_bytes(GetParam().message), bytes(GetParam().sent)) << GetParam().message;
}

// Characters fill five positions from the right, and unused ones are 0x20. Digits go out as their
// value, and a point sets 0x10 on the character before it: in "12.5" the 2 becomes 12, giving 20
// 20 01 12 05. A second point changes nothing, so "5.." ends in 15, not 25. Tests are named by
// index because gtest names can't contain points or spaces.
INSTANTIATE_TEST_SUITE_P(
    Dispmsg, DisplayExamples,
    ::testing::Values(Display{"", "20 20 20 20 20"}, Display{"0", "20 20 20 20 00"},
                      Display{"12", "20 20 20 01 02"}, Display{"1.5", "20 20 20 11 05"},
                      Display{"12.5", "20 20 01 12 05"}, Display{"123.45", "01 02 13 04 05"},
                      Display{"A12345", "01 02 03 04 05"}, Display{"1.2.3.4.5.", "11 12 13 14 15"},
                      Display{".5", "20 20 20 20 05"}, Display{"5..", "20 20 20 20 15"},
                      Display{"-12", "20 20 2D 01 02"}, Display{"A.", "20 20 20 20 51"},
                      // Beyond the examples: a zero byte is a character worth 0,
                      // a space goes out as 0x20, and a '.' before five filled
                      // positions leaves no trace.
                      Display{std::string("1\0"
                                          "2",
                                          3),
                              "20 20 01 00 02"},
                      Display{" 7", "20 20 20 20 07"}, Display{".12345", "01 02 03 04 05"},
                      Display{"\xFF"
                              "9",
                              "20 20 20 FF 09"}),
    [](const auto& p) { return "example_" + std::to_string(p.index); });

// With a length of 0 the pointer is not followed, so null is accepted and five blanks are sent.
TEST(Dispmsg, LengthZeroReadsNoCharacter) {
  ScriptedPort port;
  const int h = port.open();
  port.reply(ok_response());
  ASSERT_EQ(rf_dispmsg(h, 0, nullptr), RF_OK);
  EXPECT_EQ(port.written(), bytes("A7 06 31 20 20 20 20 20 B0"));
}

TEST(Dispmsg, LongMessagesSendOnlyTheirLastFivePositions) {
  std::string longest(255, '8');
  // Six characters replace five, and cutting back to 255 drops the final 5. The text then ends in
  // "81.234": the point merges into the 1, so the 8 before it still fills the first position.
  longest.replace(250, 5, "1.2345");  // 256 characters cut back to 255 below
  longest.resize(255);
  EXPECT_EQ(display_bytes(longest), bytes("08 11 02 03 04"));
  EXPECT_EQ(display_bytes("9876543"), bytes("07 06 05 04 03"));
}

TEST(Dispmsg, ReadsExactlyMessageLengthCharacters) {
  // Characters after the counted ones are not part of the message.
  ScriptedPort port;
  const int h = port.open();
  port.reply(ok_response());
  ASSERT_EQ(rf_dispmsg(h, 2, "12345"), RF_OK);
  EXPECT_EQ(port.written(), bytes("A7 06 31 20 20 20 01 02 B3"));
}

class GetSNTest : public ::testing::Test {
 protected:
  ScriptedPort port;
  // Must be declared after port, because members are initialised in order and this one opens the
  // port.
  int handle = port.open();
  // A marker that the failure tests expect to find unchanged.
  unsigned int serial = 0xCCCCCCCCu;
};

TEST_F(GetSNTest, TakesAnUnaskedFrameWithoutWritingOrPurging) {
  port.clear_log();
  // There are no status bytes here: the serial starts at body position 0, low byte first. 0x55
  // stands for the start of later input.
  port.preload(bytes("A7 04 11 22 33 44 E7 55"));
  ASSERT_EQ(GetSN(handle, &serial), RF_OK);
  EXPECT_EQ(serial, 0x44332211u);
  EXPECT_EQ(port.count(Event::Write) + port.count(Event::WriteFailed), 0u);
  // A purge would throw away the very frame being fetched.
  EXPECT_EQ(port.count(Event::Purge), 0u);
  EXPECT_TRUE(port.pauses().empty());
  EXPECT_EQ(port.pending_input(), 1u);  // the byte after the frame stays
}

TEST_F(GetSNTest, AnyFirstBodyByteIsAccepted) {
  // For the other commands a leading 01 is a rejected status; here it is simply the lowest serial
  // byte.
  port.preload(response({0x01, 0x00, 0x00, 0x80}));
  ASSERT_EQ(GetSN(handle, &serial), RF_OK);
  EXPECT_EQ(serial, 0x80000001u);
}

TEST_F(GetSNTest, LengthZeroFrameIsAccepted) {
  // The check byte lands at body position 0 and so becomes bits 0 to 7; the
  // other three bytes come from a body that starts out zeroed.
  port.preload(bytes("A7 00 A7"));
  ASSERT_EQ(GetSN(handle, &serial), RF_OK);
  EXPECT_EQ(serial & 0xFFu, 0xA7u);
  EXPECT_EQ(serial, 0xA7u);
}

TEST_F(GetSNTest, WrongCheckByteFailsAtOnce) {
  port.clear_log();
  // The correct check byte would be E7.
  port.preload(bytes("A7 04 11 22 33 44 E6"));
  EXPECT_EQ(GetSN(handle, &serial), RF_FAIL);
  EXPECT_EQ(serial, 0xCCCCCCCCu);
  EXPECT_TRUE(port.pauses().empty());
  // Unlike the commands in the tables, a bad frame costs no 1000 ms failure pause here.
  EXPECT_EQ(port.now_ms(), 0);
}

TEST_F(GetSNTest, SilenceIsNoResponseAfterFiveReadTimeouts) {
  port.clear_log();
  EXPECT_EQ(GetSN(handle, &serial), RF_NO_RESPONSE);
  EXPECT_EQ(serial, 0xCCCCCCCCu);
  // Silence still costs the full second: five time-outs of 200 ms.
  EXPECT_EQ(port.count(Event::ReadTimeout), 5u);
  EXPECT_TRUE(port.pauses().empty());
  EXPECT_EQ(port.now_ms(), 5 * 200);
}

TEST_F(GetSNTest, OversizedFrameFailsWithinTheBodyBuffer) {
  // One byte more than the 39-byte body that the shared command tests use as a valid answer.
  Bytes body(40, 0x00);
  port.preload(response(body));
  EXPECT_EQ(GetSN(handle, &serial), RF_FAIL);
  EXPECT_EQ(serial, 0xCCCCCCCCu);
}

TEST(LibVer, WritesExactlySixteenBytesAndTouchesNoPort) {
  ScriptedPort port;
  char version[20];
  std::memset(version, 'x', sizeof version);
  EXPECT_EQ(rf_lib_ver(version), RF_OK);
  // The sixteenth byte is the terminating zero. Both strings get an explicit length so that it is
  // compared too.
  EXPECT_EQ(std::string(version, 16), std::string("ZAV_K8LIB_V3.00\0", 16));
  EXPECT_EQ(std::string(version + 16, 4), "xxxx");
  EXPECT_TRUE(port.events().empty());
}

}  // namespace
}  // namespace velkar::testing
