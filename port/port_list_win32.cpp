// The serial ports of a Windows system: the devices of the Ports (and
// Modem) setup classes that name a COM port, with what SetupAPI says of
// them, as pyserial's Windows listing finds them. Where that finds none
// (wine has no such devices), the COM names the system defines.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// clang-format off
#include <setupapi.h>
#include <devpropdef.h>
// clang-format on

#include <string>
#include <vector>

#include "port/port_list.h"
#include "port/port_list_text.h"

namespace velkar::port {

namespace {

// The product string the USB device itself reports (its iProduct).
const DEVPROPKEY kBusReportedDeviceDesc = {
    {0x540b947e, 0x8b40, 0x45bc, {0xa8, 0xa2, 0x6a, 0x0b, 0x89, 0x4c, 0xbd, 0xa2}}, 4};

std::string utf8(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return "";
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

// A text property of a device (the first string of a list property), or
// nothing when the device has none.
std::optional<std::string> registry_text(HDEVINFO set, SP_DEVINFO_DATA& info, DWORD property) {
  wchar_t buffer[512] = {};
  DWORD type = 0;
  if (!SetupDiGetDeviceRegistryPropertyW(set, &info, property, &type,
                                         reinterpret_cast<BYTE*>(buffer), sizeof buffer - 2 * 2,
                                         nullptr))
    return std::nullopt;
  if (type != REG_SZ && type != REG_MULTI_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  return utf8(buffer);
}

std::optional<std::string> bus_reported_product(HDEVINFO set, SP_DEVINFO_DATA& info) {
  wchar_t buffer[512] = {};
  DEVPROPTYPE type = 0;
  if (!SetupDiGetDevicePropertyW(set, &info, &kBusReportedDeviceDesc, &type,
                                 reinterpret_cast<BYTE*>(buffer), sizeof buffer - 2 * 2, nullptr,
                                 0) ||
      type != DEVPROP_TYPE_STRING)
    return std::nullopt;
  return utf8(buffer);
}

std::string port_name(HDEVINFO set, SP_DEVINFO_DATA& info) {
  HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return "";
  wchar_t buffer[64] = {};
  DWORD size = sizeof buffer - 2;
  DWORD type = 0;
  const LONG got =
      RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return got == ERROR_SUCCESS && type == REG_SZ ? utf8(buffer) : "";
}

int kind_of(const std::string& instance_id) {
  const auto starts = [&instance_id](const char* bus) { return instance_id.rfind(bus, 0) == 0; };
  if (starts("USB") || starts("FTDIBUS")) return RF_PORT_USB;
  if (starts("PCI")) return RF_PORT_PCI;
  if (starts("ACPI")) return RF_PORT_BUILTIN;
  if (starts("BTHENUM")) return RF_PORT_BLUETOOTH;
  if (starts("ROOT")) return RF_PORT_VIRTUAL;  // made by a program's driver
  return RF_PORT_UNKNOWN;
}

void describe(HDEVINFO set, SP_DEVINFO_DATA& info, PortText& p) {
  wchar_t id_buffer[512] = {};
  std::string id;
  if (SetupDiGetDeviceInstanceIdW(set, &info, id_buffer, 511, nullptr)) {
    id = utf8(id_buffer);
  } else {
    id = registry_text(set, info, SPDRP_HARDWAREID).value_or("");
  }
  p.kind = kind_of(id);
  p.description = registry_text(set, info, SPDRP_FRIENDLYNAME).value_or(p.device);
  p.hardware_id = id;
  const auto usb = parse_windows_usb_id(id);
  if (!usb) return;
  p.kind = RF_PORT_USB;
  p.vid = usb->vid;
  p.pid = usb->pid;
  p.serial_number = usb->serial;
  p.manufacturer = registry_text(set, info, SPDRP_MFG);
  p.product = bus_reported_product(set, info);
  if (const auto paths = registry_text(set, info, SPDRP_LOCATION_PATHS))
    p.location = windows_usb_location(*paths, usb->interface_number);
  p.hardware_id = usb_hardware_id(p.vid, p.pid, p.serial_number, p.location);
}

void add_class(const wchar_t* class_name, std::vector<PortText>& ports) {
  GUID guids[8];
  DWORD count = 0;
  if (!SetupDiClassGuidsFromNameW(class_name, guids, 8, &count)) return;
  for (DWORD g = 0; g < count && g < 8; ++g) {
    HDEVINFO set = SetupDiGetClassDevsW(&guids[g], nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) continue;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
      // The Ports class holds printer ports too; only a COM name is a
      // serial port rf_open_device opens.
      const int n = com_number(port_name(set, info));
      if (n == 0) continue;
      PortText p;
      p.device = com_device_name(n);
      describe(set, info, p);
      ports.push_back(std::move(p));
    }
    SetupDiDestroyDeviceInfoList(set);
  }
}

// The COM names in the system's list of DOS device names.
void add_dos_names(std::vector<PortText>& ports) {
  std::vector<wchar_t> names(1 << 16);
  DWORD got = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    got = QueryDosDeviceW(nullptr, names.data(), static_cast<DWORD>(names.size()));
    if (got != 0 || GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    names.resize(names.size() * 4);
  }
  for (const wchar_t* name = names.data(); got != 0 && *name != L'\0'; name += wcslen(name) + 1) {
    const int n = com_number(utf8(name));
    if (n == 0) continue;
    PortText p;
    p.device = com_device_name(n);
    p.description = "COM" + std::to_string(n);
    ports.push_back(std::move(p));
  }
}

}  // namespace

int list_ports(rf_port_info* out, int capacity) {
  std::vector<PortText> ports;
  add_class(L"Ports", ports);
  add_class(L"Modem", ports);
  if (ports.empty()) add_dos_names(ports);
  // A device in both classes, or a DOS name listed twice, is one port.
  std::vector<PortText> unique;
  for (auto& p : ports) {
    bool seen = false;
    for (const auto& u : unique) seen = seen || u.device == p.device;
    if (!seen) unique.push_back(std::move(p));
  }
  return write_ports(std::move(unique), out, capacity);
}

}  // namespace velkar::port
