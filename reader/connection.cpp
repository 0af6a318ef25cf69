// Opening a connection: rf_open opens a port as it is; rf_init also finds
// the reader's line rate, switches reader and port to the wanted rate and
// confirms the link. Besides a path, a device may be named by its USB
// identity ("usb:VID:PID[:SERIAL]") or as the one reader a search finds
// ("auto").
#include "reader/connection.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "api/velkar.h"
#include "command/codes.h"
#include "frame/frame.h"
#include "frame/trace.h"
#include "port/port.h"
#include "port/port_list.h"

namespace port = velkar::port;

namespace velkar::reader {
namespace {

using velkar::frame::Body;
using velkar::frame::Options;

// The probe: no pause before sending, failure pause, and a body that reads
// 0x20 where no byte came, so a missing status fails the status test.
constexpr std::uint8_t kProbeCode = velkar::cmd::code::kProbe;
constexpr std::uint8_t kProbeData[] = {0x30, 0x30};
constexpr Options kProbeOptions{0, 1000, RF_FAIL, false, 0x20};

constexpr std::uint8_t kBaudSwitchCode = velkar::cmd::code::kBaudSwitch;
constexpr std::uint32_t kBeforeSwitchMs = 100;
constexpr std::uint32_t kAfterSwitchMs = 300;
constexpr std::uint32_t kAfterConfirmMs = 50;
constexpr int kConfirmations = 3;

int probe_reader(int handle, std::size_t* taken = nullptr) {
  Body body;
  return velkar::frame::run_command(handle, kProbeCode, kProbeData, sizeof kProbeData, true,
                                    kProbeOptions, body, 0, {}, taken);
}

// A note for the trace with up to two numbers in it, built only when a
// trace is on.
void note_of(int handle, const char* format, int a, int b = 0) {
  if (!velkar::trace::on()) return;
  char text[velkar::trace::kMaxNote + 1];
  std::snprintf(text, sizeof text, format, a, b);
  velkar::trace::note(handle, text);
}

int fail_init(int handle) {
  port::close_port(handle);
  return RF_OPEN_ERROR;
}

}  // namespace

int start_reader(int handle, int baud, StartReport* report) {
  if (finish_open(handle) == RF_OPEN_ERROR) return RF_OPEN_ERROR;
  StartReport seen;
  seen.answered_at = find_rate(handle, &seen.bytes_seen);
  if (report != nullptr) *report = seen;
  if (seen.answered_at == 0) return fail_init(handle);

  std::uint8_t rate_byte;
  if (baud == 9600) {
    rate_byte = 0x00;
  } else if (baud == 19200) {
    rate_byte = 0x01;
  } else {
    return fail_init(handle);
  }

  std::uint8_t request[velkar::frame::kMaxRequest];
  const std::size_t size = velkar::frame::build_request(kBaudSwitchCode, &rate_byte, 1, request);
  note_of(handle, "switch to %d", baud);
  port::pause_ms(kBeforeSwitchMs);
  // The reader answers nothing we read here; the next probe's purge drops
  // whatever it sends. Bytes not written are not checked: the confirming
  // probes tell whether the switch took.
  velkar::frame::write_frame(handle, request, size, false);
  // The reader counts its 300 ms from the frame's last bit on the wire, not
  // from when the frame went into the driver's queue: at 9600 baud the five
  // bytes alone take 5 ms more, and an adapter may hold them longer.
  port::drain_port(handle);
  port::pause_ms(kAfterSwitchMs);
  port::set_line_rate(handle, baud);

  for (int i = 0; i < kConfirmations; ++i) {
    if (probe_reader(handle) != RF_OK) {
      note_of(handle, "switch not confirmed: probe %d of %d failed", i + 1, kConfirmations);
      return fail_init(handle);
    }
    port::pause_ms(kAfterConfirmMs);
  }
  note_of(handle, "switch confirmed at %d", baud);
  return handle;
}

namespace {

// Up to four hex digits from `s` up to `end`; false for none, more, or any
// other character.
bool hex_field(const char* s, const char* end, int& out) {
  const std::ptrdiff_t n = end - s;
  if (n < 1 || n > 4) return false;
  int v = 0;
  for (const char* p = s; p != end; ++p) {
    const int c = std::tolower(static_cast<unsigned char>(*p));
    if (c >= '0' && c <= '9') {
      v = v * 16 + (c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = v * 16 + (c - 'a' + 10);
    } else {
      return false;
    }
  }
  out = v;
  return true;
}

constexpr char kUsbPrefix[] = "usb:";

}  // namespace

int finish_open(int handle) {
  if (handle == port::kInvalidHandle) return RF_OPEN_ERROR;
  port::set_timeouts(handle);
  port::purge_port(handle);
  return handle;
}

int find_rate(int handle, bool* bytes_seen) {
  bool seen = false;
  int found = 0;
  for (const int rate : {9600, 19200}) {
    port::set_line_rate(handle, rate);
    std::size_t taken = 0;
    const int r = probe_reader(handle, &taken);
    if (r == RF_OK) {
      found = rate;
      note_of(handle, "rate found at %d", rate);
      break;
    }
    note_of(handle, rate == 9600 ? "no answer at %d; retry at 19200" : "no answer at %d", rate);
    // Any byte is something other than silence: a frame that was not a
    // reader's answer, or bytes with no start byte among them. The next
    // rate's purge drops the rest, so they are counted now.
    seen = seen || taken != 0;
  }
  if (bytes_seen != nullptr) *bytes_seen = seen;
  return found;
}

bool fits_text(const char* name) {
  // A name that does not fit a result's text cannot be reported as the
  // device that was probed, and a shortened one would name another device.
  for (std::size_t i = 0; i < RF_TEXT_SIZE; ++i)
    if (name[i] == '\0') return true;
  return false;
}

bool is_usb_form(const char* device) {
  return std::strncmp(device, kUsbPrefix, sizeof kUsbPrefix - 1) == 0;
}

bool is_auto(const char* device) { return std::strcmp(device, "auto") == 0; }

bool parse_usb(const char* device, UsbId& id) {
  if (!is_usb_form(device)) return false;
  const char* vid = device + sizeof kUsbPrefix - 1;
  const char* colon = std::strchr(vid, ':');
  if (colon == nullptr || !hex_field(vid, colon, id.vid)) return false;
  const char* pid = colon + 1;
  const char* end = std::strchr(pid, ':');
  if (end == nullptr) end = pid + std::strlen(pid);
  if (!hex_field(pid, end, id.pid)) return false;
  if (*end == ':' && end[1] == '\0') return false;  // a serial number announced, none given
  const char* serial = *end == ':' ? end + 1 : "";
  if (std::strlen(serial) >= sizeof id.serial) return false;
  std::snprintf(id.serial, sizeof id.serial, "%s", serial);
  return true;
}

std::vector<rf_port_info> list_all() {
  // The listing may grow between counting and copying: ask again until it
  // fits.
  std::vector<rf_port_info> ports;
  for (;;) {
    const int n =
        port::list_ports(ports.empty() ? nullptr : ports.data(), static_cast<int>(ports.size()));
    if (n <= static_cast<int>(ports.size())) {
      ports.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      return ports;
    }
    ports.resize(static_cast<std::size_t>(n));
  }
}

std::vector<DeviceName> match_usb(const UsbId& id) {
  std::vector<DeviceName> found;
  for (const rf_port_info& p : list_all()) {
    if (p.vid != id.vid || p.pid != id.pid) continue;
    if (id.serial[0] != '\0' && std::strcmp(id.serial, p.serial_number) != 0) continue;
    found.emplace_back();
    std::snprintf(found.back().text, sizeof found.back().text, "%s", p.device);
  }
  return found;
}

}  // namespace velkar::reader

using velkar::reader::finish_open;
using velkar::reader::start_reader;

extern "C" {

VELKAR_API int VELKAR_CALL rf_open(int port_index, int baud) {
  return finish_open(port::open_port(port_index, baud));
}

VELKAR_API int VELKAR_CALL rf_open_device(const char* device, int baud) {
  return rf_open_device_ex(device, baud, nullptr);
}

VELKAR_API int VELKAR_CALL rf_exit(int handle) {
  port::close_port(handle);
  return 1;
}

VELKAR_API int VELKAR_CALL rf_init(int port_index, int baud) {
  return start_reader(port::open_port(port_index, baud), baud);
}

VELKAR_API int VELKAR_CALL rf_init_device(const char* device, int baud) {
  return rf_init_device_ex(device, baud, nullptr);
}

}  // extern "C"
