// The opens that say why they failed, over the scripted port: each does on
// the line exactly what rf_open_device or rf_init_device does (bytes,
// pauses, virtual time, result), and its reason comes from the port layer
// and from the connection start's own probes, never from a second attempt.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/velkar.h"
#include "reader/connection.h"
#include "tests/support/scripted_port.h"

namespace {

using namespace velkar::testing;
using velkar::port::OpenError;

// The last byte is the XOR of the ones before it: A7 ^ 03 ^ 13 = B7, and the two 30s cancel out.
// The responder compares whole frames, so a probe with any other bytes gets no answer.
const Bytes kProbe = bytes("A7 03 13 30 30 B7");
const Bytes kSwitchTo9600 = bytes("A7 02 15 00 B0");
const Bytes kSwitchTo19200 = bytes("A7 02 15 01 B1");

// A reader at `rate` that answers probes and follows the rate switch
// unless `deaf_after_switch`, as a line whose far end keeps its rate.
ScriptedPort::Responder reader(int rate, bool deaf_after_switch = false) {
  // The lambda is mutable because the rate is its own state and changes on a switch. A run that
  // compares itself with another must therefore begin with a responder still at its first rate.
  return [rate, deaf_after_switch](const Bytes& request, int line_rate) mutable -> Bytes {
    // This test comes first so that a request at the wrong rate, even a switch, is neither
    // answered nor obeyed.
    if (line_rate != rate) return {};
    if (!deaf_after_switch && request == kSwitchTo9600) rate = 9600;
    if (!deaf_after_switch && request == kSwitchTo19200) rate = 19200;
    // A switch gets no answer of its own. Whether it worked shows only when a later probe is
    // answered at the new rate.
    if (request != kProbe) return {};
    return ok_response({0x30, 0x30});
  };
}

ScriptedPort::Responder silent() {
  return [](const Bytes&, int) { return Bytes{}; };
}

// What a run of one open did on the line.
struct LineRun {
  bool opened = false;
  Bytes written;
  std::vector<std::uint32_t> pauses;
  // Virtual time of the scripted port, so runs can be compared exactly.
  std::int64_t ms = 0;
  std::size_t opens = 0;
};

using OpenWhy = int(VELKAR_CALL*)(const char*, int, rf_probe_result*);

// Runs one open on a fresh port and records what happened. The port lives only for this call, so
// the runs of a comparison follow one another and share no record.
LineRun run(const ScriptedPort::Responder& line, const std::function<int()>& open) {
  ScriptedPort sp;
  sp.respond_with(line);
  LineRun r;
  const int h = open();
  r.opened = h >= 0;
  if (!r.opened) {
    // A failed open has one permitted result, not just some negative number.
    EXPECT_EQ(h, RF_OPEN_ERROR);
  }
  // The record is taken before rf_exit, so that nothing the exit does on the port is counted as
  // part of the open.
  r.written = sp.written();
  r.pauses = sp.pauses();
  r.ms = sp.now_ms();
  r.opens = sp.count(Event::Open);
  if (h >= 0) rf_exit(h);
  // This holds on both paths: a successful open was closed just above, and a failed one must have
  // closed the port by itself.
  EXPECT_FALSE(sp.is_open()) << "left open";
  return r;
}

struct StartCase {
  const char* name;
  ScriptedPort::Responder line;
  int baud;
  int outcome;
  const char* detail;
};

TEST(OpenReason, StartDoesWhatTheStartDoesAndSaysWhatItsProbesSaw) {
  // By the XOR rule of the request frames the last byte would be A7 ^ 03 = A4. It is 00, so bytes
  // do arrive but they form no valid answer.
  const Bytes bad_frame = bytes("A7 03 00 00 00 00");
  // The outcomes separate three kinds of failure: nothing heard, bytes that are no answer, and a
  // reader that was heard but could not be started at the rate asked for. In the "far line" case
  // the reader answers at 9600 and ignores the switch, so the probe at 19200 stays silent. At
  // 115200 a reader is found too, but the outcome is RF_PROBE_NOT_OPENED because the start takes
  // only 9600 and 19200.
  const StartCase cases[] = {
      {"reader at 9600", reader(9600), 9600, RF_PROBE_READER, ""},
      {"reader at 9600, switched", reader(9600), 19200, RF_PROBE_READER, ""},
      {"reader at 19200", reader(19200), 19200, RF_PROBE_READER, ""},
      {"silent", silent(), 9600, RF_PROBE_NO_READER, "nothing came back"},
      {"damaged frames", [bad_frame](const Bytes&, int) { return bad_frame; }, 9600,
       RF_PROBE_NO_READER, "bytes came back, but not a reader's answer"},
      {"text", [](const Bytes&, int) { return bytes("4F 4B 0D 0A 4F 4B 0D 0A"); }, 19200,
       RF_PROBE_NO_READER, "bytes came back, but not a reader's answer"},
      {"far line keeps its rate", reader(9600, true), 19200, RF_PROBE_NO_READER,
       "a reader answered at 9600 baud, but not after the switch to 19200 baud"},
      {"a rate no start takes", reader(19200), 115200, RF_PROBE_NOT_OPENED,
       "a reader answered at 19200 baud, but it is started at 9600 or 19200 baud, not 115200"},
  };
  for (const StartCase& c : cases) {
    // The plain start is the yardstick: the expected bytes, pauses and time are not written out
    // but taken from this run.
    const LineRun plain =
        run(c.line, [&] { return rf_init_device(ScriptedPort::kDevice, c.baud); });
    rf_probe_result why{};
    std::memset(&why, 0x55, sizeof why);  // every field must be written
    const LineRun told =
        run(c.line, [&] { return rf_init_device_ex(ScriptedPort::kDevice, c.baud, &why); });
    // The result pointer is optional, and leaving it out must change nothing on the line.
    const LineRun untold =
        run(c.line, [&] { return rf_init_device_ex(ScriptedPort::kDevice, c.baud, nullptr); });
    for (const LineRun* r : {&told, &untold}) {
      EXPECT_EQ(r->opened, plain.opened) << c.name;
      EXPECT_EQ(r->written, plain.written) << c.name;
      EXPECT_EQ(r->pauses, plain.pauses) << c.name;
      EXPECT_EQ(r->ms, plain.ms) << c.name;
      EXPECT_EQ(r->opens, 1u) << c.name << ": the reason needs no second open";
    }
    EXPECT_EQ(told.opened, c.outcome == RF_PROBE_READER) << c.name;
    EXPECT_EQ(why.outcome, c.outcome) << c.name;
    // The rate is filled in only on success. It is the rate the start ended at, so the switched
    // case gives 19200 although the reader began at 9600.
    EXPECT_EQ(why.baud, c.outcome == RF_PROBE_READER ? c.baud : 0) << c.name;
    EXPECT_STREQ(why.detail, c.detail) << c.name;
    EXPECT_STREQ(why.device, ScriptedPort::kDevice) << c.name;
  }
}

TEST(OpenReason, ASilentLineIsProbedOnceAtEachRate) {
  // The probe of rf_probe_device listens once more after both rates; a
  // start that says why does not: two rates of five reads each.
  const LineRun r = run(silent(), [] {
    rf_probe_result why{};
    return rf_init_device_ex(ScriptedPort::kDevice, 9600, &why);
  });
  EXPECT_EQ(r.written, bytes("A7 03 13 30 30 B7 A7 03 13 30 30 B7"));
  // Spread over those ten reads, 2000 ms is 200 ms each.
  EXPECT_EQ(r.ms, 2000);
}

// The scripted reader listens at 9600 only, yet all three rates succeed, because this open does
// not probe. RF_PROBE_READER here means that the port opened, not that a reader answered, and
// 115200 is accepted although a start refuses it.
TEST(OpenReason, OpenSendsNothingAndGivesTheRateAskedFor) {
  for (const int baud : {9600, 19200, 115200}) {
    rf_probe_result why{};
    const LineRun r =
        run(reader(9600), [&] { return rf_open_device_ex(ScriptedPort::kDevice, baud, &why); });
    EXPECT_TRUE(r.opened);
    EXPECT_TRUE(r.written.empty());
    EXPECT_EQ(r.ms, 0);
    EXPECT_EQ(why.outcome, RF_PROBE_READER);
    EXPECT_EQ(why.baud, baud);
    EXPECT_STREQ(why.detail, "");
  }
}

TEST(OpenReason, APortThatDoesNotOpenGivesThePortLayersReasonAsTheProbeDoes) {
  const OpenError reasons[] = {OpenError::kNoDevice,  OpenError::kPermission, OpenError::kBusy,
                               OpenError::kNotSerial, OpenError::kBadName,    OpenError::kOther};
  for (const OpenWhy open : {&rf_open_device_ex, &rf_init_device_ex}) {
    for (const OpenError reason : reasons) {
      // The text differs for each reason, so a fixed phrase or one left from an earlier round
      // cannot pass.
      const std::string detail = "words of reason " + std::to_string(static_cast<int>(reason));
      ScriptedPort sp;
      sp.respond_with(reader(9600));
      sp.fail_opens(reason, detail);
      rf_probe_result probed{};
      // rf_probe_device meets the same failing port first, and its outcome becomes the expected
      // one. The two must agree on how a port error maps to an outcome, so the mapping is not
      // repeated here.
      rf_probe_device(ScriptedPort::kDevice, &probed);
      rf_probe_result why{};
      EXPECT_EQ(open(ScriptedPort::kDevice, 9600, &why), RF_OPEN_ERROR) << detail;
      // Without this check, two wrong results that both claimed a reader would still compare
      // equal.
      EXPECT_NE(why.outcome, RF_PROBE_READER) << detail;
      EXPECT_EQ(why.outcome, probed.outcome) << detail;
      EXPECT_EQ(why.baud, 0);
      EXPECT_EQ(why.detail, detail);
      EXPECT_STREQ(why.device, ScriptedPort::kDevice);
      EXPECT_TRUE(sp.written().empty()) << detail;
    }
  }
}

struct NameCase {
  const char* name;
  const char* device;  // nullptr: NULL
  // The ports that the scripted system lists; usb: names and "auto" are looked up among them.
  std::vector<rf_port_info> listing;
  int outcome;
  const char* detail;
};

TEST(OpenReason, NamesAndFormsSayWhatTheyNamed) {
  const auto usb = [](const char* dev, const char* serial = "") {
    return ScriptedPort::listed(dev, 0x0403, 0x6001, serial);
  };
  // A usb: name must match exactly one listed port. With two matches nothing is opened and the
  // detail names both; adding the serial 2 leaves just the second. On success through a lookup the
  // detail says which port was taken, because the device field keeps the name as the caller gave
  // it.
  const NameCase cases[] = {
      {"null", nullptr, {}, RF_PROBE_BAD_NAME, "no device name (a null pointer)"},
      {"empty", "", {}, RF_PROBE_BAD_NAME, "an empty device name"},
      {"malformed usb",
       "usb:0403",
       {},
       RF_PROBE_BAD_NAME,
       "expected usb:VID:PID[:SERIAL], VID and PID in hex"},
      {"usb matching none",
       "usb:0403:6001",
       {},
       RF_PROBE_NO_DEVICE,
       "no listed port has that USB identity"},
      {"usb matching two",
       "usb:0403:6001",
       {usb("a", "1"), usb("b", "2")},
       RF_PROBE_NOT_OPENED,
       "2 listed ports match: a b"},
      {"usb matching one",
       "usb:0403:6001:2",
       {usb("a", "1"), usb("scripted", "2")},
       RF_PROBE_READER,
       "at scripted"},
      {"auto, nothing listed", "auto", {}, RF_PROBE_NO_READER, "no serial ports are listed"},
      {"auto, the one reader",
       "auto",
       {ScriptedPort::listed("scripted")},
       RF_PROBE_READER,
       "at scripted"},
  };
  for (const OpenWhy open : {&rf_open_device_ex, &rf_init_device_ex}) {
    for (const NameCase& c : cases) {
      ScriptedPort sp;
      sp.respond_with(reader(9600));
      sp.set_listing(c.listing);
      rf_probe_result why{};
      const int h = open(c.device, 9600, &why);
      EXPECT_EQ(h >= 0, c.outcome == RF_PROBE_READER) << c.name;
      // The handle has to be closed while its scripted port still exists, which ends with this
      // round of the loop.
      if (h >= 0) rf_exit(h);
      EXPECT_EQ(why.outcome, c.outcome) << c.name;
      EXPECT_STREQ(why.detail, c.detail) << c.name;
      // A null name is reported as an empty string, so the field can be read without a check.
      EXPECT_STREQ(why.device, c.device != nullptr ? c.device : "") << c.name;
    }
  }
}

TEST(OpenReason, AutoOnASilentPortSaysHowManyPortsTheSearchProbed) {
  ScriptedPort sp;
  sp.respond_with(silent());
  sp.set_listing({ScriptedPort::listed("scripted")});
  rf_probe_result why{};
  EXPECT_EQ(rf_init_device_ex("auto", 9600, &why), RF_OPEN_ERROR);
  EXPECT_EQ(why.outcome, RF_PROBE_NO_READER);
  EXPECT_STREQ(why.detail, "the search found no reader on the 1 listed port");
  EXPECT_STREQ(why.device, "auto");
}

TEST(OpenReason, ANameTooLongIsShownCutAndNeverOpened) {
  ScriptedPort sp;
  // This is the shortest name that is too long: RF_TEXT_SIZE characters leave no room for the
  // terminator. The result shows the first RF_TEXT_SIZE - 1 of them, and the name is refused
  // before the port is touched.
  const std::string name(RF_TEXT_SIZE, 'x');
  rf_probe_result why{};
  EXPECT_EQ(rf_init_device_ex(name.c_str(), 9600, &why), RF_OPEN_ERROR);
  EXPECT_EQ(why.outcome, RF_PROBE_BAD_NAME);
  EXPECT_EQ(std::string(why.device), name.substr(0, RF_TEXT_SIZE - 1));
  EXPECT_EQ(sp.count(Event::Open), 0u);
}

rf_probe_result found(const std::string& device, int outcome, int baud) {
  rf_probe_result r{};
  // snprintf cuts a name that is too long and still terminates it.
  std::snprintf(r.device, sizeof r.device, "%s", device.c_str());
  r.outcome = outcome;
  r.baud = baud;
  return r;
}

// pick_reader succeeds only when exactly one result is a reader. With two it refuses to choose and
// lists them; the port without a reader is left out of both the count and the list.
TEST(PickReader, NamesEveryReaderFoundWithItsRate) {
  const std::vector<rf_probe_result> results = {
      found("/dev/ttyUSB0", RF_PROBE_READER, 9600),
      found("/dev/ttyS0", RF_PROBE_NO_READER, 0),
      found("/dev/ttyUSB1", RF_PROBE_READER, 19200),
  };
  velkar::reader::DeviceName path{};
  rf_probe_result why{};
  EXPECT_FALSE(velkar::reader::pick_reader(results, &why, path));
  EXPECT_EQ(why.outcome, RF_PROBE_NOT_OPENED);
  EXPECT_STREQ(why.detail,
               "the search found 2 readers: /dev/ttyUSB0 at 9600 baud, /dev/ttyUSB1 at 19200 "
               "baud; name one of them");
  // With one reader left, the silent port beside it does not matter and the path is that of the
  // reader.
  EXPECT_TRUE(velkar::reader::pick_reader({results[1], results[2]}, &why, path));
  EXPECT_STREQ(path.text, "/dev/ttyUSB1");
}

TEST(PickReader, ManyReadersWithLongNamesFitTheDetail) {
  std::vector<rf_probe_result> results;
  // The names come to 64 * 200 = 12800 characters. The remainder by 26 keeps each one a letter
  // after the alphabet runs out.
  for (int i = 0; i < 64; ++i)
    results.push_back(
        found(std::string(200, static_cast<char>('a' + i % 26)), RF_PROBE_READER, 9600));
  velkar::reader::DeviceName path{};
  rf_probe_result why{};
  // With no zero byte left in the field, a missing terminator would make the strnlen below return
  // the full size instead of one less.
  std::memset(why.detail, 0x55, sizeof why.detail);
  EXPECT_FALSE(velkar::reader::pick_reader(results, &why, path));
  const std::size_t n = strnlen(why.detail, sizeof why.detail);
  EXPECT_EQ(n, sizeof why.detail - 1) << "cut where the room ends, terminated";
  // The count comes before the names, so it stays whole when the list is cut.
  EXPECT_EQ(std::string(why.detail).rfind("the search found 64 readers: aaa", 0), 0u);
}

// Any int gets words, never a null pointer, so callers can print the result directly.
// RF_OPEN_ERROR is among the unknown values because it is a result of the opens and not a probe
// outcome.
TEST(ProbeText, WordsForEveryOutcomeAndNoneForOthers) {
  const std::pair<int, const char*> cases[] = {
      {RF_PROBE_READER, "a reader answered"},
      {RF_PROBE_NO_DEVICE, "no such device"},
      {RF_PROBE_PERMISSION, "permission denied"},
      {RF_PROBE_BUSY, "in use by another program"},
      {RF_PROBE_NOT_SERIAL, "not a serial device"},
      {RF_PROBE_NO_READER, "no reader answered at 9600 or 19200 baud"},
      {RF_PROBE_BAD_NAME, "a device string velkar does not understand"},
      {RF_PROBE_NOT_OPENED, "the device could not be opened"},
      {-1, "unknown outcome"},
      {8, "unknown outcome"},
      {RF_OPEN_ERROR, "unknown outcome"},
      {0x7FFFFFFF, "unknown outcome"},
  };
  for (const auto& [outcome, words] : cases) EXPECT_STREQ(rf_probe_text(outcome), words) << outcome;
}

}  // namespace
