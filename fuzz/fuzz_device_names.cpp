// Device strings as a user or a program gives them, held against a second,
// plain statement of their forms:
//   usb:VID:PID[:SERIAL]   VID and PID of 1 to 4 hex digits in either case;
//                          SERIAL the rest, not empty, shorter than a field
//   rfc2217://HOST:PORT[?timeout=MS], socket://HOST:PORT[?timeout=MS]
//                          HOST of letters, digits and . - _ % (and : in
//                          brackets), 1 to 255 of them; PORT 1 to 65535 and
//                          MS 1 to 60000, each of 1 to 6 digits
// A usb: string parses exactly when it has that form, to the values it
// names. A network string without its form is refused as malformed,
// without a connection. (That one of that form opens the host and port it
// names is the network port tests' part: here it would reach the network.)
//
// Input: a mode byte (which prefix to put before the rest), then the text.
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "port/port.h"
#include "port/port_net.h"
#include "reader/connection.h"

namespace {

using velkar::fuzz::Input;
namespace net = velkar::port::net;

bool starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool digits(const std::string& s, unsigned limit, unsigned& value) {
  if (s.empty() || s.size() > 6) return false;
  unsigned v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v < 1 || v > limit) return false;
  value = v;
  return true;
}

int hex(const std::string& s) {
  if (s.empty() || s.size() > 4) return -1;
  int v = 0;
  for (const char c : s) {
    const char* digits = "0123456789abcdef";
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    const char* at = lower != '\0' ? std::strchr(digits, lower) : nullptr;
    if (at == nullptr) return -1;
    v = v * 16 + static_cast<int>(at - digits);
  }
  return v;
}

void check_usb(const std::string& device) {
  velkar::reader::UsbId id;
  const bool parsed = velkar::reader::parse_usb(device.c_str(), id);
  REQUIRE(velkar::reader::is_usb_form(device.c_str()) == starts(device, "usb:"));
  bool valid = false;
  int vid = -1, pid = -1;
  std::string serial;
  if (starts(device, "usb:")) {
    const std::string rest = device.substr(4);
    const auto colon = rest.find(':');
    if (colon != std::string::npos) {
      vid = hex(rest.substr(0, colon));
      const std::string after = rest.substr(colon + 1);
      const auto second = after.find(':');
      pid = hex(after.substr(0, second));
      valid = vid >= 0 && pid >= 0;
      if (second != std::string::npos) {
        serial = after.substr(second + 1);
        valid = valid && !serial.empty() && serial.size() < RF_TEXT_SIZE;
      }
    }
  }
  REQUIRE(parsed == valid);
  if (valid) REQUIRE(id.vid == vid && id.pid == pid && serial == id.serial);
}

bool host_char(char c, bool bracketed) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr(".-_%", c) != nullptr || (bracketed && c == ':');
}

struct Address {
  std::string host, port;
  unsigned read_ms = velkar::port::kReadTimeoutMs;
};

bool parse_address(const std::string& rest, Address& a) {
  std::size_t after;
  const bool bracketed = !rest.empty() && rest[0] == '[';
  if (bracketed) {
    const auto close = rest.find(']');
    if (close == std::string::npos) return false;
    a.host = rest.substr(1, close - 1);
    after = close + 1;
  } else {
    after = rest.find(':');
    if (after == std::string::npos) return false;
    a.host = rest.substr(0, after);
  }
  if (after >= rest.size() || rest[after] != ':') return false;
  if (a.host.empty() || a.host.size() > 255) return false;
  for (const char c : a.host)
    if (c == '\0' || !host_char(c, bracketed)) return false;
  const std::string tail = rest.substr(after + 1);
  const auto query = tail.find('?');
  a.port = tail.substr(0, query);
  unsigned port = 0;
  if (!digits(a.port, 65535, port)) return false;
  if (query == std::string::npos) return true;
  const std::string q = tail.substr(query + 1);
  return starts(q, "timeout=") && digits(q.substr(8), 60000, a.read_ms);
}

void check_net(const std::string& device) {
  const bool url = starts(device, "rfc2217://") || starts(device, "socket://");
  REQUIRE(net::is_url(device.c_str()) == url);
  if (!url) return;
  Address a;
  if (parse_address(device.substr(device.find("//") + 2), a)) return;
  // Malformed: refused as such before any name is looked up or any
  // connection made (a string the port took would reach the network here,
  // and fail otherwise).
  velkar::port::OpenFailure why{};
  REQUIRE(net::open(device.c_str(), 9600, &why) == velkar::port::kInvalidHandle);
  REQUIRE(why.reason == velkar::port::OpenError::kBadName);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  static const char* const kPrefixes[] = {"", "usb:", "rfc2217://", "socket://"};
  std::string device = kPrefixes[in.below(4)];
  device += in.rest();
  // The functions take C strings: the text ends at its first zero byte.
  device.resize(std::strlen(device.c_str()));
  check_usb(device);
  check_net(device);
  return 0;
}
