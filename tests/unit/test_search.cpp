// Naming a device by its USB identity or as the one reader a search finds,
// and the probe of one device, over the scripted port and its listing:
// which listed port a usb: string names, what a probe reports for each kind
// of line and each reason a device does not open, and the result names.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/velkar.h"
#include "reader/connection.h"
#include "tests/support/scripted_port.h"

namespace {

using namespace velkar::testing;
using velkar::port::OpenError;

// The probe as it goes over the line: start byte A7, length 03 for the three bytes 13 30 30, then
// the XOR of everything before it (A7 ^ 03 ^ 13 ^ 30 ^ 30 = B7).
const Bytes kProbe = bytes("A7 03 13 30 30 B7");

// A reader listening at `rate` that answers probes only.
ScriptedPort::Responder reader_at(int rate) {
  // `rate` is captured by value, as the responder lives on after this function has returned.
  return [rate](const Bytes& request, int line_rate) -> Bytes {
    // Empty Bytes mean silence. The rate switch goes unanswered too and changes nothing here, so
    // this reader stays at `rate`: a test that calls rf_init_device must ask for that same rate,
    // or the confirming probes after the switch go unheard.
    if (line_rate != rate || request != kProbe) return {};
    return ok_response({0x30, 0x30});
  };
}

// vid, pid and serial are compared in rows with ok set; in the refused rows they are fillers.
struct UsbCase {
  const char* text;
  bool ok;
  int vid, pid;
  const char* serial;
};

TEST(UsbForm, ParsesHexIdentityAndOptionalSerial) {
  // The vendor and product parts take one to four hex digits of either case, so "403" reads as
  // 0x0403 while "04031" is refused, not cut. The second colon ends the product part and
  // everything after it is the serial, further colons included. A second colon with nothing behind
  // it is refused, although leaving out both colon and serial is allowed.
  const UsbCase cases[] = {
      {"usb:0403:6001", true, 0x0403, 0x6001, ""},
      {"usb:0403:6001:A10KZ3", true, 0x0403, 0x6001, "A10KZ3"},
      {"usb:AbCd:eF01", true, 0xABCD, 0xEF01, ""},
      {"usb:1a86:7523:with:colons", true, 0x1A86, 0x7523, "with:colons"},
      {"usb:403:1", true, 0x0403, 0x0001, ""},
      {"usb:", false, 0, 0, ""},
      {"usb:0403", false, 0, 0, ""},
      {"usb:0403:", false, 0, 0, ""},
      {"usb::6001", false, 0, 0, ""},
      {"usb:0403:6001:", false, 0, 0, ""},
      {"usb:04031:6001", false, 0, 0, ""},
      {"usb:0403:60011", false, 0, 0, ""},
      {"usb:04g3:6001", false, 0, 0, ""},
      {"usb:0x03:6001", false, 0, 0, ""},
      {"usb: 403:6001", false, 0, 0, ""},
      {"USB:0403:6001", false, 0, 0, ""},
  };
  for (const UsbCase& c : cases) {
    velkar::reader::UsbId id;
    ASSERT_EQ(velkar::reader::parse_usb(c.text, id), c.ok) << c.text;
    // What parse_usb leaves in `id` after a refusal is not pinned down, so callers must look at
    // the result first.
    if (!c.ok) continue;
    EXPECT_EQ(id.vid, c.vid) << c.text;
    EXPECT_EQ(id.pid, c.pid) << c.text;
    EXPECT_STREQ(id.serial, c.serial) << c.text;
  }
}

struct MatchCase {
  const char* name;
  std::vector<rf_port_info> listing;
  const char* device;
  bool opens;
};

TEST(UsbForm, OpensTheOneListedPortThatMatches) {
  const auto port = [](const char* dev, int vid, int pid, const char* serial = "") {
    return ScriptedPort::listed(dev, vid, pid, serial);
  };
  // In the rows that open, the matching entry is the one named "scripted" and its neighbours have
  // other names, so choosing the wrong entry shows as a failed open. Serials are compared with
  // case ("a" does not find "A"), unlike the hex ids. The last row guards the -1 of a port that is
  // not USB: cut to 16 bits it would equal 0xFFFF and match usb:ffff:ffff.
  const MatchCase cases[] = {
      {"empty listing", {}, "usb:0403:6001", false},
      {"no match", {port("/dev/ttyUSB0", 0x10C4, 0xEA60)}, "usb:0403:6001", false},
      {"one match",
       {port("/dev/ttyS0", -1, -1), port("scripted", 0x0403, 0x6001)},
       "usb:0403:6001",
       true},
      {"either case", {port("scripted", 0xABCD, 0xEF01)}, "usb:abcd:EF01", true},
      {"two alike",
       {port("scripted", 0x0403, 0x6001, "A"), port("/dev/ttyUSB1", 0x0403, 0x6001, "B")},
       "usb:0403:6001",
       false},
      {"serial picks one",
       {port("/dev/ttyUSB0", 0x0403, 0x6001, "A"), port("scripted", 0x0403, 0x6001, "B")},
       "usb:0403:6001:B",
       true},
      {"serial matches none", {port("scripted", 0x0403, 0x6001, "A")}, "usb:0403:6001:a", false},
      {"malformed", {port("scripted", 0x0403, 0x6001)}, "usb:0403:60011", false},
      {"not usb matches no vid", {port("scripted", -1, -1)}, "usb:ffff:ffff", false},
  };
  for (const MatchCase& c : cases) {
    // A new port for each row starts the count of opens at zero. No responder is set, so
    // rf_open_device has to succeed on a usb: name without any reader answering.
    ScriptedPort sp;
    sp.set_listing(c.listing);
    const int h = rf_open_device(c.device, 9600);
    EXPECT_EQ(h >= 0, c.opens) << c.name << ": " << h;
    if (!c.opens) {
      EXPECT_EQ(h, RF_OPEN_ERROR) << c.name;
      // An ambiguous, unmatched or malformed name must fail while it is being resolved, before any
      // port is tried.
      EXPECT_EQ(sp.count(Event::Open), 0u) << c.name;
    }
    // Tests the handle and not c.opens, so a port opened against expectation is closed as well.
    if (h >= 0) rf_exit(h);
  }
}

TEST(UsbForm, InitStartsTheMatchedReader) {
  ScriptedPort sp;
  sp.set_listing({ScriptedPort::listed("scripted", 0x1A86, 0x7523, "X")});
  // The reader already listens at the rate asked for below. The first probe, at 9600, gets
  // silence, the retry at 19200 is answered, and the confirmations after the switch are heard
  // because the rate has not moved.
  sp.respond_with(reader_at(19200));
  const int h = rf_init_device("usb:1a86:7523:X", 19200);
  ASSERT_GE(h, 0);
  EXPECT_EQ(sp.rate(), 19200);
  rf_exit(h);
}

TEST(AutoForm, OpensTheOneReaderTheSearchFinds) {
  ScriptedPort sp;
  sp.set_listing({ScriptedPort::listed("scripted")});
  sp.respond_with(reader_at(9600));
  const int h = rf_init_device("auto", 9600);
  ASSERT_GE(h, 0);
  rf_exit(h);
  // The port stays listed but falls silent. For "auto" even rf_open_device needs a reader that
  // answers, whereas a usb: name opens on the listing alone.
  sp.respond_with([](const Bytes&, int) { return Bytes{}; });
  EXPECT_EQ(rf_open_device("auto", 9600), RF_OPEN_ERROR) << "no reader: no device";
  sp.set_listing({});
  EXPECT_EQ(rf_init_device("auto", 9600), RF_OPEN_ERROR);
  rf_probe_result r{};
  // A probe reports on one given device, so the searching form is refused as a name, not run as a
  // search.
  EXPECT_EQ(rf_probe_device("auto", &r), RF_PROBE_BAD_NAME);
}

struct LineCase {
  const char* name;
  ScriptedPort::Responder line;
  int outcome;
  int baud;
  const char* detail;
  std::int64_t ms;  // virtual time the probe takes
};

TEST(Probe, ReportsTheRateOrWhatTheLineDid) {
  // The XOR of A7 03 00 00 00 is A4, so the closing 00 makes this a frame of full length whose
  // check fails.
  const Bytes bad_frame = bytes("A7 03 00 00 00 00");
  // The times add up from 200 ms reads. Silence at one rate costs 5 x 200 = 1000, so two silent
  // rates and the extra listening read make 2 x 1000 + 200 = 2200. A damaged frame costs a 1000 ms
  // failure pause at its rate. `baud` stays 0 unless a reader answered.
  const LineCase cases[] = {
      {"reader at 9600", reader_at(9600), RF_PROBE_READER, 9600, "", 0},
      // 9600: five reads that time out, no failure pause.
      {"reader at 19200", reader_at(19200), RF_PROBE_READER, 19200, "", 1000},
      // Both rates silent, then one more read that listens for stray bytes.
      {"silent", [](const Bytes&, int) { return Bytes{}; }, RF_PROBE_NO_READER, 0,
       "nothing came back", 2200},
      // A frame whose check byte fails, at each rate: a failure pause each.
      {"damaged frames", [bad_frame](const Bytes&, int) { return bad_frame; }, RF_PROBE_NO_READER,
       0, "bytes came back, but not a reader's answer", 2000},
      // Text that is no frame at all: more than the five bytes searched.
      {"text", [](const Bytes&, int) { return bytes("4F 4B 0D 0A 4F 4B 0D 0A"); },
       RF_PROBE_NO_READER, 0, "bytes came back, but not a reader's answer", 0},
      // Only the first rate brings anything, and what the second rate's
      // purge drops still counts.
      {"damaged frame at 9600, then silence",
       [bad_frame](const Bytes&, int rate) { return rate == 9600 ? bad_frame : Bytes{}; },
       RF_PROBE_NO_READER, 0, "bytes came back, but not a reader's answer", 2000},
      {"text at 9600, then silence",
       [](const Bytes&, int rate) {
         // None of these eight bytes is the start byte A7, so the attempt ends after five of them
         // without a wait. The 1000 ms are the silent reads at 19200 alone; the extra listening
         // read is not made, since bytes have already been seen.
         return rate == 9600 ? bytes("4F 4B 0D 0A 4F 4B 0D 0A") : Bytes{};
       },
       RF_PROBE_NO_READER, 0, "bytes came back, but not a reader's answer", 1000},
  };
  for (const LineCase& c : cases) {
    // The virtual clock is compared as an absolute time below, so no row may inherit time from the
    // one before it.
    ScriptedPort sp;
    sp.respond_with(c.line);
    rf_probe_result r{};
    EXPECT_EQ(rf_probe_device(ScriptedPort::kDevice, &r), c.outcome) << c.name;
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    EXPECT_EQ(r.baud, c.baud) << c.name;
    EXPECT_STREQ(r.detail, c.detail) << c.name;
    EXPECT_STREQ(r.device, ScriptedPort::kDevice) << c.name;
    EXPECT_EQ(sp.now_ms(), c.ms) << c.name;
    // The probe gives the port back whatever it found; left open, the device would be busy for the
    // program that wants to use it next.
    EXPECT_FALSE(sp.is_open()) << c.name;
    // Probes only, never the rate switch: the reader keeps its rate.
    const Bytes w = sp.written();
    // The bound adds to i instead of subtracting from w.size(), which is unsigned and would wrap
    // if nothing had been written.
    for (std::size_t i = 0; i + kProbe.size() <= w.size(); i += kProbe.size())
      EXPECT_EQ(Bytes(w.begin() + i, w.begin() + i + kProbe.size()), kProbe) << c.name;
    // Catches a tail the loop passes over: a five-byte switch frame after two probes gives 17
    // bytes, and 17 % 6 leaves 5.
    EXPECT_EQ(w.size() % kProbe.size(), 0u) << c.name;
  }
}

struct OpenCase {
  OpenError reason;
  const char* detail;
  int outcome;
};

TEST(Probe, SaysWhyTheDeviceDidNotOpen) {
  // Each open error has its own outcome, and the detail text must reach the caller unchanged,
  // since it tells the user what to do about it.
  const OpenCase cases[] = {
      {OpenError::kNoDevice, "", RF_PROBE_NO_DEVICE},
      {OpenError::kPermission, "owned by group dialout: sudo usermod -aG dialout $USER",
       RF_PROBE_PERMISSION},
      {OpenError::kBusy, "held by process 1234 (minicom)", RF_PROBE_BUSY},
      {OpenError::kNotSerial, "a directory, not a device", RF_PROBE_NOT_SERIAL},
      {OpenError::kBadName, "expected socket://HOST:PORT[?timeout=MS]", RF_PROBE_BAD_NAME},
      {OpenError::kOther, "the server refused the connection", RF_PROBE_NOT_OPENED},
  };
  for (const OpenCase& c : cases) {
    ScriptedPort sp;
    sp.fail_opens(c.reason, c.detail);
    rf_probe_result r{};
    EXPECT_EQ(rf_probe_device(ScriptedPort::kDevice, &r), c.outcome) << c.detail;
    EXPECT_STREQ(r.detail, c.detail);
    EXPECT_TRUE(sp.written().empty()) << "nothing sent to a device that did not open";
  }
  // From here on the port has no scripted failure, so the outcomes come from the names and
  // arguments themselves.
  ScriptedPort sp;
  rf_probe_result r{};
  EXPECT_EQ(rf_probe_device("/dev/none", &r), RF_PROBE_NO_DEVICE);
  EXPECT_EQ(rf_probe_device(nullptr, &r), RF_PARAM_ERROR);
  EXPECT_EQ(rf_probe_device("scripted", nullptr), RF_PARAM_ERROR);
  EXPECT_EQ(rf_probe_device("", &r), RF_PROBE_BAD_NAME);
  // "zz" is not hex, so the name is bad. The next name is well formed but nothing listed matches
  // it, which is a missing device instead.
  EXPECT_EQ(rf_probe_device("usb:zz:1", &r), RF_PROBE_BAD_NAME);
  EXPECT_EQ(rf_probe_device("usb:0403:6001", &r), RF_PROBE_NO_DEVICE);
  sp.set_listing(
      {ScriptedPort::listed("a", 0x0403, 0x6001), ScriptedPort::listed("b", 0x0403, 0x6001)});
  // Two matches are neither a bad name nor a missing device. The detail lists the candidates so
  // that the user can choose, and r.device keeps the name as it was asked for, as there is no
  // single port to put in its place.
  EXPECT_EQ(rf_probe_device("usb:0403:6001", &r), RF_PROBE_NOT_OPENED);
  EXPECT_STREQ(r.detail, "2 listed ports match: a b");
  EXPECT_STREQ(r.device, "usb:0403:6001");
}

TEST(FindReaders, RefusesBadArguments) {
  ScriptedPort sp;
  const char* one[] = {"scripted"};
  const char* with_null[] = {nullptr};
  rf_probe_result r[2];
  // The refusals in turn: a negative device count, negative room for results, a null list with a
  // count of 1, null results with room for 1, and a null name inside the list. All must come
  // before any port is opened.
  EXPECT_EQ(rf_find_readers(nullptr, -1, r, 2), RF_PARAM_ERROR);
  EXPECT_EQ(rf_find_readers(one, 1, r, -1), RF_PARAM_ERROR);
  EXPECT_EQ(rf_find_readers(nullptr, 1, r, 2), RF_PARAM_ERROR);
  EXPECT_EQ(rf_find_readers(one, 1, nullptr, 1), RF_PARAM_ERROR);
  EXPECT_EQ(rf_find_readers(with_null, 1, r, 2), RF_PARAM_ERROR);
  EXPECT_EQ(sp.count(Event::Open), 0u);
  // One device is probed in the calling thread, where the scripted port is.
  sp.respond_with(reader_at(19200));
  const char* twice[] = {"scripted", "scripted"};
  // Null results are accepted when the room is 0, which lets a caller ask for the count alone.
  EXPECT_EQ(rf_find_readers(twice, 2, nullptr, 0), 1) << "a device named twice is probed once";
  EXPECT_EQ(rf_find_readers(twice, 2, r, 2), 1);
  EXPECT_EQ(r[0].outcome, RF_PROBE_READER);
  EXPECT_EQ(r[0].baud, 19200);
}

TEST(FindReaders, AnExtraDeviceThatIsAListedPortsStablePathIsThatPort) {
  ScriptedPort sp;
  sp.respond_with(reader_at(9600));
  rf_port_info listed = ScriptedPort::listed(ScriptedPort::kDevice, 0x0403, 0x6001);
  std::snprintf(listed.stable_path, sizeof listed.stable_path, "%s",
                "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_AB0001-if00-port0");
  sp.set_listing({listed});
  // Points into the local `listed`, which outlives the search.
  const char* extra[] = {listed.stable_path};
  rf_probe_result r[2];
  // Probed a second time by the other name, the port would be found busy
  // by the first probe (here: a thread without the scripted port).
  ASSERT_EQ(rf_find_readers(extra, 1, r, 2), 1);
  // The result carries the listed name, not the stable path the caller passed.
  EXPECT_STREQ(r[0].device, ScriptedPort::kDevice);
  EXPECT_EQ(r[0].outcome, RF_PROBE_READER);
  EXPECT_EQ(sp.count(Event::Open), 1u);
}

TEST(DeviceNames, TooLongForTheTextIsRefusedAlikeByOpenProbeAndSearch) {
  ScriptedPort sp;
  sp.respond_with(reader_at(9600));
  // Refused for its length before anything is opened: a probe that cut it
  // to 255 bytes would open (and report on) that shorter name instead.
  const std::string name = std::string(ScriptedPort::kDevice) + "/" +
                           std::string(RF_TEXT_SIZE - 1 - std::strlen(ScriptedPort::kDevice), 'x');
  // With n the length of kDevice, n + 1 + (RF_TEXT_SIZE - 1 - n) is RF_TEXT_SIZE: one byte too
  // many once the closing null is counted. The checks below depend on that exact length.
  ASSERT_EQ(name.size(), static_cast<std::size_t>(RF_TEXT_SIZE));
  EXPECT_EQ(rf_open_device(name.c_str(), 9600), RF_OPEN_ERROR);
  EXPECT_EQ(rf_init_device(name.c_str(), 9600), RF_OPEN_ERROR);
  rf_probe_result r{};
  EXPECT_EQ(rf_probe_device(name.c_str(), &r), RF_PROBE_BAD_NAME);
  // The result can hold no more than the first 255 bytes, so the name is cut for display here; the
  // outcome and detail say why it was refused.
  EXPECT_EQ(std::string(r.device), name.substr(0, RF_TEXT_SIZE - 1));
  EXPECT_STREQ(r.detail, "a device name longer than 255 bytes");
  const char* extra[] = {name.c_str()};
  rf_probe_result found[1];
  // The count covers devices reported on, not readers found: a refused name still takes up a
  // result.
  ASSERT_EQ(rf_find_readers(extra, 1, found, 1), 1);
  EXPECT_EQ(found[0].outcome, RF_PROBE_BAD_NAME);
  EXPECT_EQ(sp.count(Event::Open), 0u) << "nothing opened by a shortened name";
  // One byte shorter, the name fits and is looked for as it is.
  const std::string fits = name.substr(0, RF_TEXT_SIZE - 1);
  EXPECT_EQ(rf_probe_device(fits.c_str(), &r), RF_PROBE_NO_DEVICE);
  EXPECT_EQ(std::string(r.device), fits);
}

TEST(ResultNames, NameAndTextOfEveryCode) {
  struct Case {
    int code;
    const char* name;
    const char* text;
  };
  // The last four numbers have no name of their own. They must get the fallback texts, not a null
  // pointer, because callers print the result directly.
  const Case cases[] = {
      {RF_OK, "RF_OK", "success"},
      {RF_FAIL, "RF_FAIL", "the reader refused the command or its answer was damaged"},
      {RF_WRITE_ERROR, "RF_WRITE_ERROR", "a request byte could not be written to the port"},
      {RF_READ_ERROR, "RF_READ_ERROR", "the read was refused or its answer was damaged"},
      {RF_OPEN_ERROR, "RF_OPEN_ERROR", "port not opened or no reader found"},
      {RF_NO_RESPONSE, "RF_NO_RESPONSE", "no response from the reader"},
      {RF_PARAM_ERROR, "RF_PARAM_ERROR", "argument out of range"},
      {RF_IMAGE_BAD, "RF_IMAGE_BAD", "malformed image or key file, or data unfit for a card"},
      {RF_IMAGE_FILE, "RF_IMAGE_FILE", "a file could not be read or written, or memory ran out"},
      {RF_IMAGE_GAPS, "RF_IMAGE_GAPS", "the image has unknown bytes the format cannot mark"},
      {RF_CARD_STOPPED, "RF_CARD_STOPPED", "stopped at the caller's request"},
      {3, "RF_UNKNOWN", "unknown result"},
      {-139, "RF_UNKNOWN", "unknown result"},
      {-144, "RF_UNKNOWN", "unknown result"},
      {-131, "RF_UNKNOWN", "unknown result"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(rf_result_name(c.code), c.name);
    EXPECT_STREQ(rf_result_text(c.code), c.text);
  }
}

}  // namespace
