// The text work of a port listing, shared by every platform's backend and
// free of system calls, so that each platform's naming and parsing is
// tested everywhere: the USB identity in a Windows device ID, the one-line
// texts a listing shows, the order of device names, and the copy into the
// caller's fixed-size fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/velkar.h"

namespace velkar::port {

// One port as a backend found it, before it is cut to the caller's fields.
// The optional texts tell "the system does not say" from "it says ''";
// the one-line texts below are built as pyserial builds them, which is
// where that difference shows.
struct PortText {
  std::string device;
  std::string stable_path;
  int kind = RF_PORT_UNKNOWN;
  int vid = -1;
  int pid = -1;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> interface_name;
  std::optional<std::string> location;
  std::string description;
  std::string hardware_id;
};

// "USB VID:PID=0403:6001 SER=A1 LOCATION=1-1": the IDs in upper-case hex,
// SER and LOCATION only when the system gave them (an empty serial number
// it gave is kept, as "SER=").
std::string usb_hardware_id(int vid, int pid, const std::optional<std::string>& serial,
                            const std::optional<std::string>& location);

// The product and its interface ("FT232R USB UART - FT232R USB UART"), the
// product alone, or `name` when the device names neither.
std::string usb_description(const std::optional<std::string>& product,
                            const std::optional<std::string>& interface_name,
                            std::string_view name);

// What a Windows device instance ID or hardware ID says of a USB device:
// "USB\VID_0403&PID_6001\A1B2C3" (a serial number after the last
// backslash), "USB\VID_2341&PID_0043&MI_00\6&2C1B8F1&0&0000" (an interface
// of a composite device, whose last part is a name Windows made up, not a
// serial number), and FTDI's own driver's "FTDIBUS\VID_0403+PID_6001+A1B2C3A\0000".
struct WindowsUsbId {
  int vid = -1;
  int pid = -1;
  int interface_number = -1;          // the MI_ number, or -1
  std::optional<std::string> serial;  // letters, digits and '_' only
};
// Returns nothing when `id` is not a USB device's ID (a PCI or ACPI port).
std::optional<WindowsUsbId> parse_windows_usb_id(std::string_view id);

// The bus location from a Windows location path such as
// "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(2)" -> "1-1.2", with
// ":x.N" for interface N of a composite device (Windows does not say the
// configuration). Returns nothing when the path names no USB hop.
std::optional<std::string> windows_usb_location(std::string_view location_path,
                                                int interface_number);

// The device name rf_open_device takes for COM port number `n`: "COM3"
// from 1 to 9, "\\.\COM12" from 10 on, where Windows opens a COM port only
// in the device namespace. Empty for n < 1.
std::string com_device_name(int n);

// The port number in a COM name ("COM3", "com12", "\\.\COM12"); 0 when
// `name` is not one.
int com_number(std::string_view name);

// Natural order: runs of digits compare by their value, so ttyUSB2 comes
// before ttyUSB10; other bytes compare as unsigned bytes. Equal values
// written differently ("01", "1") fall back to the plain byte order, so the
// order is total.
bool natural_less(std::string_view a, std::string_view b);

// Copies `text` into `out` (room for `size` bytes, terminator included),
// cut at a UTF-8 character boundary when it does not fit. Returns whether
// it fitted whole.
bool copy_text(std::string_view text, char* out, std::size_t size);

// Sorts `ports` by device name (natural order), leaves out those whose
// device name does not fit a field (a shortened name would open another
// device), and writes the first `capacity` of the rest into `out`.
// Returns how many ports are listed.
int write_ports(std::vector<PortText> ports, rf_port_info* out, int capacity);

}  // namespace velkar::port
