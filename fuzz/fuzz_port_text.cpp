// The text work of the port listing, on texts a system or a device hands
// over:
//  - Windows device IDs and location paths, any bytes: what comes out is
//    in range and made of what the forms allow; built from a USB identity
//    and a bus path, they give that identity and location back;
//  - the natural order is a strict total order (irreflexive, asymmetric,
//    transitive, any two different names ordered), and a number in a name
//    orders by its value;
//  - the copy into a fixed field is a terminated prefix, cut before a
//    whole character, never past the field;
//  - the listing keeps exactly the names that fit, sorted, each field a
//    terminated prefix of its text, never writing past the capacity.
//
// Input: a mode byte, then what the mode reads.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "port/port_list_text.h"

namespace {

using velkar::fuzz::Input;
namespace port = velkar::port;

bool is_word(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A text up to the next 0 byte of the input (or its end).
std::string part(Input& in) {
  std::string s;
  while (!in.empty()) {
    const char c = static_cast<char>(in.byte());
    if (c == '\0') break;
    s += c;
  }
  return s;
}

std::string word(Input& in, std::size_t most) {
  static const char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_";
  std::string s(1 + in.below(static_cast<unsigned>(most)), '0');
  for (char& c : s) c = kChars[in.below(sizeof kChars - 1)];
  return s;
}

// Letters in the case the input chooses: Windows writes IDs in either.
std::string any_case(Input& in, std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z' && in.below(2)) c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

void check_usb_id(const std::string& id) {
  const auto got = port::parse_windows_usb_id(id);
  if (!got) return;
  REQUIRE(got->vid >= 0 && got->vid <= 0xFFFF);
  REQUIRE(got->pid >= -1 && got->pid <= 0xFFFF);
  REQUIRE(got->interface_number >= -1 && got->interface_number <= 99);
  if (got->serial) {
    REQUIRE(!got->serial->empty());
    for (const char c : *got->serial) REQUIRE(is_word(c));
    REQUIRE(id.find(*got->serial) != std::string::npos);
  }
}

void check_location(const std::string& path, int interface_number) {
  const auto got = port::windows_usb_location(path, interface_number);
  if (!got) return;
  REQUIRE(!got->empty());
  for (const char c : *got) REQUIRE(is_word(c) || c == '-' || c == '.' || c == ':');
}

void ids_and_paths(Input& in) {
  const std::string id = in.rest();
  check_usb_id(id);
  check_location(id, -1);
  check_location(id, 3);
  // A COM name is read back only from the form the listing writes.
  const int com = port::com_number(id);
  REQUIRE(com >= 0);
  if (com > 0) {
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    const std::string plain = "COM" + std::to_string(com);
    REQUIRE(upper == plain || upper == "\\\\.\\" + plain);
  }
}

// An ID and a path as Windows writes them, from a known identity.
void known_identity(Input& in) {
  const int vid = in.byte() << 8 | in.byte();
  const int pid = in.byte() << 8 | in.byte();
  const bool composite = in.below(2) != 0;
  const int mi = static_cast<int>(in.below(100));
  const std::string serial = word(in, 20);
  char ids[64];
  std::snprintf(ids, sizeof ids, "VID_%04X&PID_%04X", vid, pid);
  std::string id = any_case(in, std::string("USB\\") + ids);
  if (composite) {
    char m[8];
    std::snprintf(m, sizeof m, "&MI_%02d", mi);
    id += any_case(in, m);
  }
  id += "\\" + serial;
  const auto got = port::parse_windows_usb_id(id);
  REQUIRE(got && got->vid == vid && got->pid == pid);
  REQUIRE(got->interface_number == (composite ? mi : -1));
  REQUIRE(got->serial && *got->serial == serial);

  std::snprintf(ids, sizeof ids, "FTDIBUS\\VID_%04X+PID_%04X+", vid, pid);
  const auto ftdi = port::parse_windows_usb_id(any_case(in, ids) + serial + "\\0000");
  REQUIRE(ftdi && ftdi->vid == vid && ftdi->pid == pid && ftdi->interface_number == -1);
  REQUIRE(ftdi->serial && *ftdi->serial == serial);

  // PCIROOT(0)#PCI(1400)#USBROOT(r)#USB(a)#USB(b)... is bus r + 1, ports a.b...
  const unsigned root = in.byte();
  std::string path = any_case(in, "PCIROOT(0)#PCI(1400)#USBROOT(") + std::to_string(root) + ")";
  std::string expected = std::to_string(root + 1);
  const unsigned hops = 1 + in.below(6);
  for (unsigned h = 0; h < hops; ++h) {
    const std::string hop = std::to_string(1 + in.below(30));
    path += any_case(in, "#USB(") + hop + ")";
    expected += (h == 0 ? "-" : ".") + hop;
  }
  const int interface_number = composite ? mi : -1;
  if (composite) expected += ":x." + std::to_string(mi);
  const auto location = port::windows_usb_location(path, interface_number);
  REQUIRE(location && *location == expected);

  const int n = static_cast<int>(in.byte() << 8 | in.byte()) - 8;
  const std::string com = port::com_device_name(n);
  REQUIRE(n < 1 ? com.empty() : port::com_number(com) == n);
  REQUIRE(n < 1 || port::com_number(any_case(in, com)) == n);
}

void natural_order(Input& in) {
  const std::string a = part(in), b = part(in), c = part(in);
  const auto less = port::natural_less;
  REQUIRE(!less(a, a));
  REQUIRE(!(less(a, b) && less(b, a)));
  REQUIRE(a == b || less(a, b) || less(b, a));
  if (less(a, b) && less(b, c)) REQUIRE(less(a, c));
  if (less(b, a) && less(a, c)) REQUIRE(less(b, c));
  if (!less(a, b) && !less(b, a) && less(b, c)) REQUIRE(less(a, c));
  // Two numbers between the same texts order by their values.
  const std::string prefix = a.empty() || (a.back() >= '0' && a.back() <= '9') ? a + "x" : a;
  const std::string suffix = b.empty() || (b[0] >= '0' && b[0] <= '9') ? "x" + b : b;
  const unsigned long m = in.byte() << 16 | in.byte() << 8 | in.byte();
  const unsigned long n = in.byte() << 16 | in.byte() << 8 | in.byte();
  const std::string x = prefix + std::to_string(m) + suffix;
  const std::string y = prefix + std::to_string(n) + suffix;
  REQUIRE(less(x, y) == (m < n));
}

// Whether `out` (a field of `size` bytes) is what copying `text` into it
// must give, `whole` telling whether it fitted.
bool is_copy(const std::string& text, const char* out, std::size_t size, bool whole) {
  const std::size_t n = strnlen(out, size);
  if (n >= size || text.compare(0, n, out, n) != 0 || whole != (n == text.size())) return false;
  if (whole) return true;
  // Cut before the character that does not fit, which is left out whole:
  // the byte after the copy starts a character (or the copy is empty), and
  // every byte from there to the field's last one continues it.
  if (n != 0 && continuation(text[n])) return false;
  for (std::size_t i = n + 1; i < size; ++i)
    if (!continuation(text[i])) return false;
  return true;
}

void copy(Input& in) {
  const std::size_t size = in.byte();
  // The texts come from C strings and system files: no zero bytes.
  const std::string text = part(in);
  std::vector<char> out(size + 8, '\x7e');
  if (size == 0) {
    REQUIRE(port::copy_text(text, out.data(), 0) == text.empty());
    REQUIRE(out[0] == '\x7e');
    return;
  }
  const bool whole = port::copy_text(text, out.data(), size);
  for (std::size_t i = size; i < out.size(); ++i) REQUIRE(out[i] == '\x7e');
  REQUIRE(std::memchr(out.data(), '\0', size) != nullptr);
  REQUIRE(is_copy(text, out.data(), size, whole));
}

void listing(Input& in) {
  std::vector<port::PortText> ports(in.below(9));
  std::size_t fits = 0;
  for (auto& p : ports) {
    p.device = part(in);
    // Names near the limit too: the input's name repeated past it.
    const unsigned longer = in.below(4);
    if (longer != 0 && !p.device.empty()) {
      while (p.device.size() < RF_TEXT_SIZE + 2) p.device += p.device;
      p.device.resize(RF_TEXT_SIZE - 2 + longer);
    }
    p.description = part(in);
    if (in.below(2)) p.product = part(in);
    p.vid = in.byte();
    fits += !p.device.empty() && p.device.size() < RF_TEXT_SIZE;
  }
  const int capacity = static_cast<int>(in.below(10));
  std::vector<rf_port_info> out(static_cast<std::size_t>(capacity) + 1);
  std::memset(out.data(), 0x5A, out.size() * sizeof out[0]);
  const int count = port::write_ports(ports, out.data(), capacity);
  REQUIRE(count == static_cast<int>(fits));
  const int written = count < capacity ? count : capacity;
  const auto* past =
      reinterpret_cast<const unsigned char*>(&out[static_cast<std::size_t>(written)]);
  for (std::size_t i = 0; i < sizeof out[0] * static_cast<std::size_t>(capacity + 1 - written); ++i)
    REQUIRE(past[i] == 0x5A);
  for (int i = 0; i < written; ++i) {
    const rf_port_info& o = out[static_cast<std::size_t>(i)];
    REQUIRE(std::memchr(o.device, '\0', sizeof o.device) != nullptr);
    if (i > 0) REQUIRE(!port::natural_less(o.device, out[static_cast<std::size_t>(i) - 1].device));
    // The port it came from: the device name is whole, the rest cut only
    // as a copy cuts.
    bool found = false;
    for (const auto& p : ports) {
      const std::string product = p.product ? *p.product : "";
      if (p.device != o.device || p.vid != o.vid ||
          !is_copy(p.description, o.description, sizeof o.description,
                   std::strlen(o.description) == p.description.size()) ||
          !is_copy(product, o.product, sizeof o.product, std::strlen(o.product) == product.size()))
        continue;
      REQUIRE(o.manufacturer[0] == '\0' && o.serial_number[0] == '\0');
      found = true;
      break;
    }
    REQUIRE(found);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  switch (in.below(5)) {
    case 0: ids_and_paths(in); break;
    case 1: known_identity(in); break;
    case 2: natural_order(in); break;
    case 3: copy(in); break;
    default: listing(in); break;
  }
  return 0;
}
