/*
 * Turns device identity text into the fields of a port listing. Small ASCII helpers scan and
 * compare, reporting a miss as false, npos, -1 or an empty view; the parsers move an offset along
 * with them and give up, or leave a field unset, where a piece does not match. The builders join
 * optional parts into one-line texts, in which an absent value and an empty one differ. Finished
 * PortText records end in write_ports, which filters them, sorts them with natural_less and cuts
 * their texts to size through copy_text.
 */
#include "port/port_list_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace velkar::port {

namespace {

// Plain range tests on ASCII: the C library's isdigit and toupper are undefined for a negative
// char, which a UTF-8 byte can be.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_word(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether `text` at `at` starts with `word`, letters compared without case.
bool starts_with_at(std::string_view text, std::size_t at, std::string_view word) {
  // Tested by subtraction, after the check that `at` lies inside, so the unsigned sizes cannot
  // wrap. An offset past the end is simply no match, which lets the parsers probe without checking
  // the length first.
  if (text.size() < at || text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (upper(text[at + i]) != upper(word[i])) return false;
  }
  return true;
}

std::size_t find_no_case(std::string_view text, std::string_view word, std::size_t from = 0) {
  for (std::size_t at = from; at + word.size() <= text.size(); ++at) {
    if (starts_with_at(text, at, word)) return at;
  }
  return std::string_view::npos;
}

// The value of exactly `count` hex digits at `at`, or -1.
int hex_at(std::string_view text, std::size_t at, std::size_t count) {
  // Too short a text is a miss, not a shorter number. Callers ask for 4 digits, so the value is at
  // most 0xFFFF.
  if (text.size() < at + count) return -1;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = upper(text[at + i]);
    int digit;
    if (is_digit(c)) {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

// Decimal text of `n`, and the value of an all-digit text of at most 6
// digits (the C library's conversions rather than std::to_string and
// std::stoi, whose template code would otherwise be exported by the shared
// library).
std::string decimal(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", n);
  return text;
}

// Checks nothing itself: both callers first make sure of digits only and at most 6 of them, so
// 999999 is the largest value and an int holds it.
int digits_value(std::string_view digits) {
  int value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  return value;
}

// The run of word characters at `at` ("" when there is none).
std::string_view word_at(std::string_view text, std::size_t at) {
  // `at` may equal the size, giving "", but must not exceed it, or substr throws.
  std::size_t end = at;
  while (end < text.size() && is_word(text[end])) ++end;
  return text.substr(at, end - at);
}

std::optional<WindowsUsbId> parse_ftdi_bus_id(std::string_view id) {
  // VID_xxxx+PID_xxxx, then +SERIAL where FTDI's driver knows one.
  const std::size_t v = find_no_case(id, "VID_");
  if (v == std::string_view::npos) return std::nullopt;
  WindowsUsbId out;
  // Offsets count from the V: digits at 4, "+PID_" at 8, its digits at 13, and the '+' before a
  // serial number at 17.
  out.vid = hex_at(id, v + 4, 4);
  if (out.vid < 0 || !starts_with_at(id, v + 8, "+PID_")) return std::nullopt;
  out.pid = hex_at(id, v + 13, 4);
  if (out.pid < 0) return std::nullopt;
  if (id.size() > v + 17 && id[v + 17] == '+') {
    // The word ends at the backslash, so "+A1B2C3A\0000" gives "A1B2C3A".
    const std::string_view serial = word_at(id, v + 18);
    if (!serial.empty()) out.serial = std::string(serial);
  }
  return out;
}

}  // namespace

std::string usb_hardware_id(int vid, int pid, const std::optional<std::string>& serial,
                            const std::optional<std::string>& location) {
  char ids[32];
  // An unknown ID (-1) is shown as 0000. The text takes 21 characters and the terminator, so it
  // fits.
  std::snprintf(ids, sizeof ids, "USB VID:PID=%04X:%04X", vid < 0 ? 0 : vid, pid < 0 ? 0 : pid);
  std::string out = ids;
  if (serial) out.append(" SER=").append(*serial);
  if (location) out.append(" LOCATION=").append(*location);
  return out;
}

std::string usb_description(const std::optional<std::string>& product,
                            const std::optional<std::string>& interface_name,
                            std::string_view name) {
  std::string out;
  // The interface name decides the form: without it the product stands alone, and `name` serves
  // only when both are absent. A product that is present but empty still counts and gives "".
  if (interface_name) {
    if (product) out.append(*product).append(" - ");
    return out.append(*interface_name);
  }
  return out.append(product ? std::string_view(*product) : name);
}

std::optional<WindowsUsbId> parse_windows_usb_id(std::string_view id) {
  if (starts_with_at(id, 0, "FTDIBUS")) return parse_ftdi_bus_id(id);
  if (!starts_with_at(id, 0, "USB")) return std::nullopt;
  const std::size_t v = find_no_case(id, "VID_");
  if (v == std::string_view::npos) return std::nullopt;
  WindowsUsbId out;
  out.vid = hex_at(id, v + 4, 4);
  if (out.vid < 0) return std::nullopt;
  // `at` moves only over parts that were understood. For "USB\VID_2341&PID_0043&MI_00\..." it goes
  // from 12 to 21 to 27, where the backslash is. A missing product ID is no failure: pid stays -1.
  std::size_t at = v + 8;
  if (starts_with_at(id, at, "&PID_") && hex_at(id, at + 5, 4) >= 0) {
    out.pid = hex_at(id, at + 5, 4);
    at += 9;
  }
  if (starts_with_at(id, at, "&MI_") && at + 6 <= id.size() && is_digit(id[at + 4]) &&
      is_digit(id[at + 5])) {
    out.interface_number = (id[at + 4] - '0') * 10 + (id[at + 5] - '0');
    at += 6;
  }
  if (at < id.size() && id[at] == '\\') {
    // A serial number is a word; "6&2C1B8F1&0&0000" is Windows' own name
    // for one interface of a composite device.
    const std::string_view rest = id.substr(at + 1);
    if (!rest.empty() && word_at(rest, 0).size() == rest.size()) out.serial = std::string(rest);
  }
  return out;
}

std::optional<std::string> windows_usb_location(std::string_view location_path,
                                                int interface_number) {
  std::string out;
  // Picks the separator: 1 after a root, so the first hop gets "-", and above 1 after any hop, so
  // later ones get ".". USBROOT(0), USB(1), USB(2) build "1", "1-1", "1-1.2".
  int parts = 0;
  for (std::size_t at = 0; at < location_path.size();) {
    std::size_t open;
    bool root;
    if (starts_with_at(location_path, at, "USBROOT(")) {
      root = true;
      open = at + 8;
    } else if (starts_with_at(location_path, at, "#USB(")) {
      root = false;
      open = at + 5;
    } else {
      ++at;
      continue;
    }
    const std::string_view word = word_at(location_path, open);
    // A name counts only with its closing parenthesis; the length is tested before that character
    // is read. On a mismatch the scan goes on one character further.
    if (word.empty() || open + word.size() >= location_path.size() ||
        location_path[open + word.size()] != ')') {
      ++at;
      continue;
    }
    if (root) {
      // The limit of 6 digits keeps digits_value within an int.
      if (!std::all_of(word.begin(), word.end(), is_digit) || word.size() > 6) {
        ++at;
        continue;
      }
      // Windows numbers the roots from 0, the location from 1.
      out += decimal(digits_value(word) + 1);
      parts += 1;
    } else {
      out += parts > 1 ? "." : "-";
      out += word;
      parts += 2;
    }
    at = open + word.size() + 1;
  }
  if (out.empty()) return std::nullopt;
  if (interface_number >= 0) out.append(":x.").append(decimal(interface_number));
  return out;
}

std::string com_device_name(int n) {
  if (n < 1) return "";
  std::string out = n <= 9 ? "COM" : "\\\\.\\COM";
  return out.append(decimal(n));
}

int com_number(std::string_view name) {
  if (starts_with_at(name, 0, "\\\\.\\")) name.remove_prefix(4);
  if (!starts_with_at(name, 0, "COM")) return 0;
  name.remove_prefix(3);
  // A leading zero is refused, so "COM0" and "COM03" both give 0, the answer for no COM name.
  if (name.empty() || name.size() > 6 || name[0] == '0' ||
      !std::all_of(name.begin(), name.end(), is_digit))
    return 0;
  return digits_value(name);
}

bool natural_less(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      std::size_t ie = i;
      std::size_t je = j;
      while (ie < a.size() && is_digit(a[ie])) ++ie;
      while (je < b.size() && is_digit(b[je])) ++je;
      // Skips leading zeros but keeps the last digit, so "000" compares as "0". With the zeros
      // gone, the longer run is the larger number and equal lengths compare as text; no run is
      // converted, so none can overflow. "ttyUSB2" against "ttyUSB10": 1 digit against 2, so it
      // comes first.
      std::size_t is = i;
      std::size_t js = j;
      while (is + 1 < ie && a[is] == '0') ++is;
      while (js + 1 < je && b[js] == '0') ++js;
      const std::string_view da = a.substr(is, ie - is);
      const std::string_view db = b.substr(js, je - js);
      if (da.size() != db.size()) return da.size() < db.size();
      if (da != db) return da < db;
      i = ie;
      j = je;
      continue;
    }
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb;
    ++i;
    ++j;
  }
  // Up to here the names were equal in value. One that is a prefix of the other goes first;
  // "tty01" and "tty1" both end, and the byte order puts "tty01" first.
  const bool a_ended = i == a.size();
  const bool b_ended = j == b.size();
  if (a_ended != b_ended) return a_ended;
  return a < b;
}

bool copy_text(std::string_view text, char* out, std::size_t size) {
  if (size == 0) return text.empty();
  // Needs n < size, as the terminator takes a byte. "abé" is 4 bytes; with size 4, n starts at 3,
  // on the second byte of "é", steps back to 2, and "ab" is stored.
  std::size_t n = text.size();
  const bool whole = n < size;
  if (!whole) {
    n = size - 1;
    // Step back over continuation bytes to the start of the character that
    // does not fit, and leave it out whole.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  // An empty view may have no storage behind it at all.
  if (n > 0) std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return whole;
}

int write_ports(std::vector<PortText> ports, rf_port_info* out, int capacity) {
  // Done before the count is taken, so names left out are not in the result either.
  ports.erase(std::remove_if(ports.begin(), ports.end(),
                             [](const PortText& p) {
                               return p.device.empty() || p.device.size() >= RF_TEXT_SIZE;
                             }),
              ports.end());
  std::sort(ports.begin(), ports.end(),
            [](const PortText& a, const PortText& b) { return natural_less(a.device, b.device); });
  // Here the difference between absent and empty ends: both become "" in the caller's record.
  const auto field = [](const std::optional<std::string>& text, char(&dst)[RF_TEXT_SIZE]) {
    copy_text(text ? std::string_view(*text) : std::string_view(), dst, sizeof dst);
  };
  const int count = static_cast<int>(ports.size());
  // Bounds the writing only: the count returned may exceed `capacity`, which tells the caller how
  // much room to offer. With capacity 0, `out` is not touched.
  for (int i = 0; i < count && i < capacity; ++i) {
    const PortText& p = ports[static_cast<std::size_t>(i)];
    rf_port_info& o = out[i];
    // Clears what a shorter text leaves behind its terminator, so no old bytes of the caller's
    // buffer remain in a field.
    std::memset(&o, 0, sizeof o);
    copy_text(p.device, o.device, sizeof o.device);
    copy_text(p.stable_path, o.stable_path, sizeof o.stable_path);
    o.kind = p.kind;
    o.vid = p.vid;
    o.pid = p.pid;
    field(p.serial_number, o.serial_number);
    field(p.manufacturer, o.manufacturer);
    field(p.product, o.product);
    field(p.interface_name, o.interface_name);
    field(p.location, o.location);
    copy_text(p.description, o.description, sizeof o.description);
    copy_text(p.hardware_id, o.hardware_id, sizeof o.hardware_id);
  }
  return count;
}

}  // namespace velkar::port
