// The serial ports of a Linux system, from /dev, sysfs and udev's
// /dev/serial links, found the way pyserial's list_ports finds them, so a
// user sees the same ports in both.
//
// Paths are resolved here with lstat and readlink, one component at a
// time, rather than with realpath(3): the C library's realpath does not go
// through the calls that a test sandbox (umockdev) redirects. Lists hold
// records of this file's own types, not bare std::string, so that no
// container code of the standard library becomes an export of the shared
// library.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "port/port_list.h"
#include "port/port_list_text.h"

namespace velkar::port {

namespace {

// The device names that can be serial ports: built-in ports, USB adapters
// with a driver of their own, Exar's USB bridges, CDC-ACM devices, ARM's
// built-in ports, Bluetooth serial links and Advantech's multi-port cards.
constexpr const char* kPrefixes[] = {"ttyS",   "ttyUSB", "ttyXRUSB", "ttyACM",
                                     "ttyAMA", "rfcomm", "ttyAP"};

struct Name {
  std::string text;
};

std::vector<Name> entries(const std::string& dir) {
  std::vector<Name> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.push_back(Name{e->d_name});
  }
  closedir(d);
  return names;
}

std::string joined(std::string_view a, std::string_view b) {
  std::string out(a);
  return out.append(b);
}

std::optional<std::string> read_link(const std::string& path) {
  char buffer[4096];
  const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string dirname_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string basename_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The absolute path with every symbolic link followed; nothing when a link
// loops or cannot be read. Components that do not exist are kept as they
// are, as realpath(3) in its lenient form would.
std::optional<std::string> resolve(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::string done;  // the resolved prefix, "" for the root
  std::string todo = path;
  int links = 0;
  while (!todo.empty()) {
    const std::size_t slash = todo.find('/');
    const std::string part = todo.substr(0, slash);
    todo.erase(0, slash == std::string::npos ? todo.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      done.erase(std::min(done.size(), done.rfind('/')));
      continue;
    }
    const std::string here = joined(done + "/", part);
    struct stat st {};
    if (lstat(here.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (++links > 40) return std::nullopt;
      const auto target = read_link(here);
      if (!target) return std::nullopt;
      if ((*target)[0] == '/') done.clear();
      todo = joined(*target + "/", todo);
      continue;
    }
    done = here;
  }
  return done.empty() ? "/" : done;
}

// The first line of a sysfs attribute, without the white space around it;
// nothing when the file cannot be read (the attribute does not exist).
std::optional<std::string> read_line(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return std::nullopt;
  std::string line;
  int c;
  while ((c = std::fgetc(f)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  std::fclose(f);
  const auto space = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f';
  };
  while (!line.empty() && space(line.back())) line.pop_back();
  std::size_t lead = 0;
  while (lead < line.size() && space(line[lead])) ++lead;
  return line.substr(lead);
}

std::string subsystem_of(const std::string& device_path) {
  const auto s = resolve(device_path + "/subsystem");
  return s ? basename_of(*s) : "";
}

// A hex ID from sysfs ("0403"), or -1.
int hex_id(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 4) return -1;
  int value = 0;
  for (const char c : *text) {
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

int kind_of(const std::string& subsystem) {
  if (subsystem == "usb" || subsystem == "usb-serial") return RF_PORT_USB;
  if (subsystem == "pci") return RF_PORT_PCI;
  if (subsystem == "pnp" || subsystem == "platform" || subsystem == "amba" || subsystem == "acpi")
    return RF_PORT_BUILTIN;
  if (subsystem == "bluetooth") return RF_PORT_BLUETOOTH;
  return RF_PORT_UNKNOWN;
}

void fill_usb(PortText& p, const std::string& interface_path) {
  const std::string usb_device = dirname_of(interface_path);
  int interfaces = 1;
  // A count that is not a number counts as one, as pyserial takes it.
  if (const auto n = read_line(usb_device + "/bNumInterfaces");
      n && !n->empty() && n->size() < 4 &&
      std::all_of(n->begin(), n->end(), [](char c) { return c >= '0' && c <= '9'; }))
    interfaces = std::atoi(n->c_str());
  p.kind = RF_PORT_USB;
  p.vid = hex_id(read_line(usb_device + "/idVendor"));
  p.pid = hex_id(read_line(usb_device + "/idProduct"));
  p.serial_number = read_line(usb_device + "/serial");
  // One interface: the device's place on the bus ("1-1.2"); several (an
  // FT4232H's four ports): the interface's ("1-1.2:1.3"), which tells them
  // apart.
  p.location = basename_of(interfaces > 1 ? interface_path : usb_device);
  p.manufacturer = read_line(usb_device + "/manufacturer");
  p.product = read_line(usb_device + "/product");
  p.interface_name = read_line(interface_path + "/interface");
  p.description = usb_description(p.product, p.interface_name, basename_of(p.device));
  p.hardware_id = usb_hardware_id(p.vid, p.pid, p.serial_number, p.location);
}

// The port `name` (as in /sys/class/tty), or nothing when it is to be left
// out: no tty of that name in sysfs, or a built-in port whose driver found
// no hardware.
std::optional<PortText> describe(const std::string& name) {
  const std::string tty = joined("/sys/class/tty/", name);
  struct stat st {};
  if (stat(tty.c_str(), &st) != 0) return std::nullopt;
  PortText p;
  p.device = joined("/dev/", name);
  p.description = name;

  const auto device_path = resolve(tty + "/device");
  struct stat dev_st {};
  if (!device_path || stat(device_path->c_str(), &dev_st) != 0) {
    // A tty with nothing behind it: a Bluetooth link not connected yet, or
    // a port a program made.
    p.kind = name.rfind("rfcomm", 0) == 0 ? RF_PORT_BLUETOOTH : RF_PORT_VIRTUAL;
    return p;
  }
  std::string subsystem = subsystem_of(*device_path);
  // The 8250 driver keeps a port for every line it was built for and says
  // "type 0" (no UART) for those where it found none.
  if (subsystem == "platform") return std::nullopt;
  if (const auto type = read_line(tty + "/type"); type && *type == "0") return std::nullopt;

  if (subsystem == "usb-serial") {
    fill_usb(p, dirname_of(*device_path));
    return p;
  }
  if (subsystem == "usb") {
    fill_usb(p, *device_path);
    return p;
  }
  // Since Linux 6.5 a serial port's device is on the serial-base bus; the
  // hardware is the first parent on another bus.
  std::string hardware = *device_path;
  for (int up = 0; up < 4 && subsystem == "serial-base"; ++up) {
    hardware = dirname_of(hardware);
    subsystem = subsystem_of(hardware);
  }
  p.kind = kind_of(subsystem);
  if (subsystem == "pnp") {
    p.hardware_id = read_line(hardware + "/id").value_or("");
  } else if (subsystem == "amba") {
    p.hardware_id = basename_of(hardware);
  }
  return p;
}

struct Link {
  std::string target;
  std::string link;
};

// The links udev makes in `dir` (/dev/serial/by-id, by-path), with the
// device each leads to, by link name.
std::vector<Link> links_in(const std::string& dir) {
  std::vector<Name> names = entries(dir);
  std::sort(names.begin(), names.end(),
            [](const Name& a, const Name& b) { return a.text < b.text; });
  std::vector<Link> links;
  for (const auto& n : names) {
    Link l{"", joined(dir + "/", n.text)};
    if (auto target = resolve(l.link)) {
      l.target = std::move(*target);
      links.push_back(std::move(l));
    }
  }
  return links;
}

const Link* link_to(const std::vector<Link>& links, const std::string& target) {
  for (const auto& l : links) {
    if (l.target == target) return &l;
  }
  return nullptr;
}

}  // namespace

int list_ports(rf_port_info* out, int capacity) {
  std::vector<PortText> ports;
  for (const auto& entry : entries("/dev")) {
    const std::string& name = entry.text;
    const bool wanted = std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                                    [&name](const char* p) { return name.rfind(p, 0) == 0; });
    if (!wanted) continue;
    struct stat st {};
    if (stat(joined("/dev/", name).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    if (auto p = describe(name)) ports.push_back(std::move(*p));
  }

  // A link by ID survives replugging into any socket; one by path only into
  // the same one, but it is there when two adapters share one ID (and so
  // one link by ID, which leads to only one of them).
  const std::vector<Link> by_id = links_in("/dev/serial/by-id");
  const std::vector<Link> by_path = links_in("/dev/serial/by-path");
  for (auto& p : ports) {
    const std::string target = resolve(p.device).value_or(p.device);
    const Link* l = link_to(by_id, target);
    if (l == nullptr) l = link_to(by_path, target);
    if (l != nullptr) p.stable_path = l->link;
  }
  return write_ports(std::move(ports), out, capacity);
}

}  // namespace velkar::port
