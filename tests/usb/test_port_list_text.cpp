// The text work of the port listing: Windows device IDs and location paths,
// the order of device names, the one-line texts, and the cut to the
// caller's fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "port/port_list_text.h"

namespace {

using namespace velkar::port;

// Feeds literal inputs to the helpers that turn raw port data into listing text and compares the
// results, with no device involved. Windows IDs and location paths are parsed first, then names
// are converted and ordered, then texts are built and cut to a size. The closing tests run
// write_ports, where sorting, cutting and leaving out overlong names meet in the caller's
// rf_port_info array. Most tests walk a local table and print the failing input; in the tables -1
// and nullptr stand for a part that is absent.
struct IdCase {
  const char* id;
  bool usb;
  int vid;
  int pid;
  int interface_number;
  const char* serial;  // nullptr: none
};

// A missing part and a malformed one are treated differently: an ID that stops after a full VID is
// accepted with pid -1, while a bad hex digit or a short VID rejects the whole ID. The serial
// comes from the last segment unless that contains '&'. FTDIBUS IDs separate their parts with '+'
// and carry the serial as the third part, so the trailing 0000 is not taken for one.
TEST(PortListText, WindowsUsbIds) {
  const IdCase cases[] = {
      {"USB\\VID_0403&PID_6001\\A1B2C3D4", true, 0x0403, 0x6001, -1, "A1B2C3D4"},
      {"usb\\vid_10c4&pid_ea60\\0001", true, 0x10C4, 0xEA60, -1, "0001"},
      // An interface of a composite device: Windows' made-up name is no serial.
      {"USB\\VID_2341&PID_0043&MI_00\\6&2C1B8F1&0&0000", true, 0x2341, 0x0043, 0, nullptr},
      {"USB\\VID_1A86&PID_7523\\5&1A2B3C4D&0&2", true, 0x1A86, 0x7523, -1, nullptr},
      {"USB\\VID_0403&PID_6010&MI_01\\FT_X_1", true, 0x0403, 0x6010, 1, "FT_X_1"},
      {"USB\\VID_067B&PID_2303", true, 0x067B, 0x2303, -1, nullptr},
      {"USB\\VID_067B", true, 0x067B, -1, -1, nullptr},
      {"FTDIBUS\\VID_0403+PID_6001+A1B2C3DA\\0000", true, 0x0403, 0x6001, -1, "A1B2C3DA"},
      {"FTDIBUS\\VID_0403+PID_6015\\0000", true, 0x0403, 0x6015, -1, nullptr},
      {"ACPI\\PNP0501\\1", false, -1, -1, -1, nullptr},
      {"PCI\\VEN_8086&DEV_9D3D&SUBSYS_00000000", false, -1, -1, -1, nullptr},
      {"USB\\VID_04G3&PID_6001\\A1", false, -1, -1, -1, nullptr},  // not hex
      {"USB\\VID_040", false, -1, -1, -1, nullptr},                // cut short
      {"FTDIBUS\\VID_0403&PID_6001", false, -1, -1, -1, nullptr},
      {"", false, -1, -1, -1, nullptr},
  };
  for (const IdCase& c : cases) {
    const auto id = parse_windows_usb_id(c.id);
    ASSERT_EQ(id.has_value(), c.usb) << c.id;
    if (!id) continue;
    EXPECT_EQ(id->vid, c.vid) << c.id;
    EXPECT_EQ(id->pid, c.pid) << c.id;
    EXPECT_EQ(id->interface_number, c.interface_number) << c.id;
    EXPECT_EQ(id->serial.has_value(), c.serial != nullptr) << c.id;
    // The expectation above does not stop the test on a mismatch, so both sides are checked before
    // either is dereferenced.
    if (id->serial && c.serial) {
      EXPECT_EQ(*id->serial, c.serial) << c.id;
    }
  }
}

// The bus number is the USBROOT index plus one, and the USB(n) steps after it become the port
// chain joined with dots: USBROOT(1), USB(3), USB(2), USB(4) gives 2-3.2.4. Interface 0 appends
// ":x.0", whereas -1 appends nothing. Without a USB root there is no location, even when an
// interface number is given.
TEST(PortListText, WindowsLocations) {
  const struct {
    const char* path;
    int interface_number;
    const char* location;  // nullptr: none
  } cases[] = {
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)", -1, "1-1"},
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(2)", -1, "1-1.2"},
      {"PCIROOT(0)#PCI(1400)#USBROOT(1)#USB(3)#USB(2)#USB(4)", 0, "2-3.2.4:x.0"},
      {"PCIROOT(0)#PCI(1C00)#PCI(0000)", -1, nullptr},
      {"ACPI(_SB_)#ACPI(PCI0)#ACPI(COM1)", 2, nullptr},
      {"", -1, nullptr},
  };
  for (const auto& c : cases) {
    const auto location = windows_usb_location(c.path, c.interface_number);
    ASSERT_EQ(location.has_value(), c.location != nullptr) << c.path;
    if (location) {
      EXPECT_EQ(*location, c.location) << c.path;
    }
  }
}

TEST(PortListText, ComNames) {
  const struct {
    int n;
    const char* name;
  } names[] = {{1, "COM1"}, {9, "COM9"}, {10, "\\\\.\\COM10"}, {256, "\\\\.\\COM256"},
               {0, ""},     {-3, ""}};
  for (const auto& c : names) EXPECT_EQ(com_device_name(c.n), c.name) << c.n;

  const struct {
    const char* name;
    int n;
  } numbers[] = {{"COM3", 3},    {"com12", 12}, {"\\\\.\\COM12", 12}, {"COM", 0},
                 {"COM0", 0},    {"COM03", 0},  {"COM3x", 0},         {"LPT1", 0},
                 {"\\\\.\\", 0}, {"", 0},       {"COM1234567", 0}};
  // The reverse direction takes either form in any letter case and returns 0 for whatever is not a
  // port name. A leading zero, trailing text or seven digits is refused rather than partly read.
  for (const auto& c : numbers) EXPECT_EQ(com_number(c.name), c.n) << c.name;
}

// Runs of digits compare by value, which puts ttyS2 before ttyS10. Equal values still need a fixed
// order, so 01 sorts before 1. The twenty-digit name exceeds what 64 bits hold, so a comparison
// that converted the digits to an integer would overflow.
TEST(PortListText, NaturalOrder) {
  // Each name sorts strictly before the next.
  const std::vector<std::string> order = {
      "/dev/ttyACM0",
      "/dev/ttyS0",
      "/dev/ttyS2",
      "/dev/ttyS10",
      "/dev/ttyUSB",
      "/dev/ttyUSB0",
      "/dev/ttyUSB01",
      "/dev/ttyUSB1",
      "/dev/ttyUSB2",
      "/dev/ttyUSB10",
      "/dev/ttyUSB10a",
      "/dev/ttyUSB10b",
      "/dev/ttyUSB99999999999999999999",
      "COM2",
      "COM10",
  };
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_FALSE(natural_less(order[i], order[i])) << order[i];
    // Comparing every pair, not just neighbours, also catches an order that is not transitive,
    // which std::sort must not be given.
    for (std::size_t j = i + 1; j < order.size(); ++j) {
      EXPECT_TRUE(natural_less(order[i], order[j])) << order[i] << " < " << order[j];
      EXPECT_FALSE(natural_less(order[j], order[i])) << order[j] << " < " << order[i];
    }
  }
}

TEST(PortListText, UsbTexts) {
  using O = std::optional<std::string>;
  EXPECT_EQ(usb_hardware_id(0x403, 0x6001, O("A1"), O("1-1.2")),
            "USB VID:PID=0403:6001 SER=A1 LOCATION=1-1.2");
  EXPECT_EQ(usb_hardware_id(0x10c4, 0xea60, std::nullopt, O("1-3")),
            "USB VID:PID=10C4:EA60 LOCATION=1-3");
  // A serial that is present but empty keeps its "SER=" label, unlike an absent one, which drops
  // the label too. Unknown IDs of -1 print as 0000.
  EXPECT_EQ(usb_hardware_id(0x10c4, 0xea60, O(""), std::nullopt), "USB VID:PID=10C4:EA60 SER=");
  EXPECT_EQ(usb_hardware_id(-1, -1, std::nullopt, std::nullopt), "USB VID:PID=0000:0000");

  // Product and interface are joined when both exist, either one stands alone, and the device name
  // is the last resort.
  EXPECT_EQ(usb_description(O("FT232R"), O("UART"), "ttyUSB0"), "FT232R - UART");
  EXPECT_EQ(usb_description(O("FT232R"), std::nullopt, "ttyUSB0"), "FT232R");
  EXPECT_EQ(usb_description(std::nullopt, O("CDC ACM"), "ttyACM0"), "CDC ACM");
  EXPECT_EQ(usb_description(std::nullopt, std::nullopt, "ttyACM0"), "ttyACM0");
}

// The size counts the terminator, so a field of 4 holds 3 bytes of text. Two 4-byte emoji in a
// field of 8 leave 7 usable bytes: the first fits, and the second is dropped whole rather than
// split. The result tells whether the text was kept in full.
TEST(PortListText, CutAtCharacterBoundary) {
  const std::string e_acute = "\xC3\xA9";        // 2 bytes
  const std::string euro = "\xE2\x82\xAC";       // 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  const struct {
    std::string text;
    std::size_t size;
    std::string expected;
    bool whole;
  } cases[] = {
      {"abc", 4, "abc", true},
      {"abcd", 4, "abc", false},
      {"ab" + e_acute, 5, "ab" + e_acute, true},
      {"ab" + e_acute, 4, "ab", false},  // would split the 2-byte character
      {"a" + euro, 4, "a", false},
      {"a" + euro, 5, "a" + euro, true},
      {emoji + emoji, 8, emoji, false},
      {emoji, 4, "", false},
      {"", 1, "", true},
  };
  for (const auto& c : cases) {
    // The spare bytes keep a small overrun inside the vector, where the 'x' just past the field
    // reveals it.
    std::vector<char> out(c.size + 4, 'x');
    EXPECT_EQ(copy_text(c.text, out.data(), c.size), c.whole) << c.text;
    EXPECT_EQ(std::string(out.data()), c.expected) << c.text;
    EXPECT_EQ(out[c.size], 'x') << "wrote past the field: " << c.text;
  }
}

TEST(PortListText, WriteSortsCutsAndLeavesOutLongNames) {
  std::vector<PortText> ports(4);
  ports[0].device = "/dev/ttyUSB10";
  ports[1].device = "/dev/ttyUSB" + std::string(RF_TEXT_SIZE, '9');  // no room for the name
  ports[2].device = "/dev/ttyUSB2";
  // The text is RF_TEXT_SIZE bytes before its terminator. Dropping just the last byte would leave
  // half a character, so both bytes of it go and RF_TEXT_SIZE - 2 remain.
  ports[2].product = std::string(RF_TEXT_SIZE - 2, 'p') + "\xC3\xA9";  // one byte too long
  ports[2].vid = 0x0403;
  ports[2].kind = RF_PORT_USB;
  ports[3].device = "/dev/ttyACM0";
  ports[3].serial_number = "";

  // The count covers the ports whose names fit, whatever the capacity, so a caller can ask with no
  // array first and size one from the answer.
  EXPECT_EQ(write_ports(ports, nullptr, 0), 3);

  rf_port_info out[4];
  std::memset(out, 0x5A, sizeof out);
  // Sorting comes before the capacity is applied: the two entries written are ttyACM0 and ttyUSB2,
  // although ttyUSB10 was first in the input.
  ASSERT_EQ(write_ports(ports, out, 2), 3);
  EXPECT_STREQ(out[0].device, "/dev/ttyACM0");
  // An empty serial and a product that was never set both arrive as an empty string, so the caller
  // cannot tell them apart.
  EXPECT_STREQ(out[0].serial_number, "");
  EXPECT_STREQ(out[0].product, "");
  EXPECT_STREQ(out[1].device, "/dev/ttyUSB2");
  EXPECT_EQ(out[1].vid, 0x0403);
  EXPECT_EQ(out[1].kind, RF_PORT_USB);
  EXPECT_EQ(std::string(out[1].product), std::string(RF_TEXT_SIZE - 2, 'p'));
  // Beyond the capacity nothing is touched.
  const unsigned char* untouched = reinterpret_cast<const unsigned char*>(&out[2]);
  for (std::size_t i = 0; i < 2 * sizeof(rf_port_info); ++i) ASSERT_EQ(untouched[i], 0x5A) << i;

  ASSERT_EQ(write_ports(ports, out, 4), 3);
  EXPECT_STREQ(out[2].device, "/dev/ttyUSB10");
}

TEST(PortListText, ANameThatFillsTheFieldExactlyIsLeftOut) {
  // 255 bytes and the terminator fit; 256 would need a byte more and are
  // left out rather than cut to a name that opens something else.
  std::vector<PortText> ports(2);
  ports[0].device = "/dev/" + std::string(RF_TEXT_SIZE - 1 - 5, 'a');
  ports[1].device = "/dev/" + std::string(RF_TEXT_SIZE - 5, 'b');
  ASSERT_EQ(ports[0].device.size(), static_cast<std::size_t>(RF_TEXT_SIZE - 1));
  rf_port_info out[2];
  // The array has room for both ports, so a count of 1 can only come from the length of the second
  // name.
  ASSERT_EQ(write_ports(ports, out, 2), 1);
  EXPECT_EQ(std::string(out[0].device), ports[0].device);
}

}  // namespace
