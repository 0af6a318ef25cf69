// Finding readers: one device's probe, the connection start's own, and the
// search that runs it on every listed port and the caller's devices at
// once, so that it costs about one probe time. Also opening a device by
// any name it may go by, and saying why that failed.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "api/velkar.h"
#include "port/port.h"
#include "port/port_list_text.h"
#include "reader/connection.h"

namespace velkar::reader {
namespace {

namespace port = velkar::port;

// At most this many probes run at once, each in a thread that mostly waits
// on its line. Beyond it the search takes a probe time per this many ports.
constexpr std::size_t kMaxParallel = 64;

// Words gathered into a result's detail, cut where the room ends.
class Detail {
 public:
  explicit Detail(rf_probe_result& r) : r_(r) { r_.detail[0] = '\0'; }
#if defined(__GNUC__)
  __attribute__((format(printf, 2, 3)))
#endif
  void
  add(const char* format, ...) {
    if (used_ >= sizeof r_.detail - 1) return;
    std::va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(r_.detail + used_, sizeof r_.detail - used_, format, args);
    va_end(args);
    if (n > 0) used_ = std::min(sizeof r_.detail - 1, used_ + static_cast<std::size_t>(n));
  }

 private:
  rf_probe_result& r_;
  std::size_t used_ = 0;
};

// Fills in how an attempt ended; `r` may be null (nobody asked why).
void conclude(rf_probe_result* r, int outcome, const char* detail) {
  if (r == nullptr) return;
  r->outcome = outcome;
  r->baud = 0;
  std::snprintf(r->detail, sizeof r->detail, "%s", detail);
}

int outcome_of(port::OpenError e) {
  switch (e) {
    case port::OpenError::kNoDevice: return RF_PROBE_NO_DEVICE;
    case port::OpenError::kPermission: return RF_PROBE_PERMISSION;
    case port::OpenError::kBusy: return RF_PROBE_BUSY;
    case port::OpenError::kNotSerial: return RF_PROBE_NOT_SERIAL;
    case port::OpenError::kBadName: return RF_PROBE_BAD_NAME;
    default: return RF_PROBE_NOT_OPENED;
  }
}

bool named(const std::vector<DeviceName>& names, const char* name) {
  return name[0] != '\0' && std::any_of(names.begin(), names.end(), [name](const DeviceName& n) {
           return std::strcmp(n.text, name) == 0;
         });
}

DeviceName name_of(const char* text) {
  DeviceName n;
  std::snprintf(n.text, sizeof n.text, "%s", text);
  return n;
}

// Keeps `device` as the name asked for, in `r`; false, with `r` concluded,
// for a name that nothing opens: none, empty, or too long to keep.
bool take_name(const char* device, rf_probe_result* r) {
  if (device == nullptr) {
    conclude(r, RF_PROBE_BAD_NAME, "no device name (a null pointer)");
    return false;
  }
  if (!fits_text(device)) {
    // Shown shortened, and never opened: the shortened name is another
    // device's, and the open would refuse the whole one.
    if (r != nullptr) port::copy_text(device, r->device, sizeof r->device);
    char detail[64];
    std::snprintf(detail, sizeof detail, "a device name longer than %d bytes", RF_TEXT_SIZE - 1);
    conclude(r, RF_PROBE_BAD_NAME, detail);
    return false;
  }
  if (r != nullptr) std::snprintf(r->device, sizeof r->device, "%s", device);
  if (device[0] != '\0') return true;
  conclude(r, RF_PROBE_BAD_NAME, "an empty device name");
  return false;
}

// The device a usb: form names, into `path`; false with `r` concluded when
// it names none or several.
bool resolve_usb(const char* device, rf_probe_result* r, DeviceName& path) {
  UsbId id;
  if (!parse_usb(device, id)) {
    conclude(r, RF_PROBE_BAD_NAME, "expected usb:VID:PID[:SERIAL], VID and PID in hex");
    return false;
  }
  const std::vector<DeviceName> found = match_usb(id);
  if (found.size() == 1) {
    path = found[0];
    return true;
  }
  if (found.empty()) {
    conclude(r, RF_PROBE_NO_DEVICE, "no listed port has that USB identity");
    return false;
  }
  if (r == nullptr) return false;
  conclude(r, RF_PROBE_NOT_OPENED, "");
  Detail words(*r);
  words.add("%u listed ports match:", static_cast<unsigned>(found.size()));
  for (const DeviceName& n : found) words.add(" %s", n.text);
  return false;
}

// Why a connection start found no reader, from what its own probes saw.
void start_failed(const StartReport& report, int baud, rf_probe_result* r) {
  if (r == nullptr) return;
  if (report.answered_at == 0) {
    return conclude(
        r, RF_PROBE_NO_READER,
        report.bytes_seen ? "bytes came back, but not a reader's answer" : "nothing came back");
  }
  conclude(r, baud == 9600 || baud == 19200 ? RF_PROBE_NO_READER : RF_PROBE_NOT_OPENED, "");
  Detail words(*r);
  if (baud == 9600 || baud == 19200) {
    words.add("a reader answered at %d baud, but not after the switch to %d baud",
              report.answered_at, baud);
  } else {
    words.add("a reader answered at %d baud, but it is started at 9600 or 19200 baud, not %d",
              report.answered_at, baud);
  }
}

// rf_open_device (`start` false) and rf_init_device (`start` true), saying
// in `why` (when not null) how the attempt ended. Nothing is opened or sent
// to find the reason: it is what the attempt itself met.
int open_device(const char* device, int baud, bool start, rf_probe_result* why) {
  if (why != nullptr) *why = rf_probe_result{};
  if (!take_name(device, why)) return RF_OPEN_ERROR;
  DeviceName path = name_of(device);
  const bool resolved = is_auto(device) || is_usb_form(device);
  if (is_auto(device) ? !pick_reader(search(nullptr, 0), why, path)
                      : resolved && !resolve_usb(device, why, path)) {
    return RF_OPEN_ERROR;
  }
  // The reason costs the port layer nothing on an open that succeeds, but
  // may on one that fails (who holds the line): only asked for when wanted.
  port::OpenFailure failure;
  const int opened = port::open_named(path.text, baud, why != nullptr ? &failure : nullptr);
  if (opened == port::kInvalidHandle) {
    conclude(why, outcome_of(failure.reason), failure.detail);
    return RF_OPEN_ERROR;
  }
  StartReport report;
  const int handle = start ? start_reader(opened, baud, &report) : finish_open(opened);
  if (handle == RF_OPEN_ERROR) {
    start_failed(report, baud, why);
    return RF_OPEN_ERROR;
  }
  if (why != nullptr) {
    conclude(why, RF_PROBE_READER, "");
    if (resolved) std::snprintf(why->detail, sizeof why->detail, "at %.250s", path.text);
    why->baud = baud;
  }
  return handle;
}

}  // namespace

bool pick_reader(const std::vector<rf_probe_result>& found, rf_probe_result* r, DeviceName& path) {
  const auto is_reader = [](const rf_probe_result& p) { return p.outcome == RF_PROBE_READER; };
  const auto readers =
      static_cast<std::size_t>(std::count_if(found.begin(), found.end(), is_reader));
  if (readers == 1) {
    path = name_of(std::find_if(found.begin(), found.end(), is_reader)->device);
    return true;
  }
  if (r == nullptr) return false;
  conclude(r, readers == 0 ? RF_PROBE_NO_READER : RF_PROBE_NOT_OPENED, "");
  Detail words(*r);
  if (found.empty()) {
    words.add("%s", "no serial ports are listed");
  } else if (readers == 0) {
    words.add("the search found no reader on the %u listed port%s",
              static_cast<unsigned>(found.size()), found.size() == 1 ? "" : "s");
  } else {
    words.add("the search found %u readers:", static_cast<unsigned>(readers));
    const char* between = " ";
    for (const rf_probe_result& p : found) {
      if (!is_reader(p)) continue;
      words.add("%s%s at %d baud", between, p.device, p.baud);
      between = ", ";
    }
    words.add("%s", "; name one of them");
  }
  return false;
}

void probe(const char* device, rf_probe_result& r) {
  r = rf_probe_result{};
  if (!take_name(device, &r)) return;
  if (is_auto(device)) {
    return conclude(&r, RF_PROBE_BAD_NAME, "\"auto\" stands for what a search finds, not a device");
  }
  DeviceName path = name_of(device);
  const bool resolved = is_usb_form(device);
  if (resolved && !resolve_usb(device, &r, path)) return;

  port::OpenFailure why;
  const int handle = finish_open(port::open_named(path.text, 9600, &why));
  if (handle == RF_OPEN_ERROR) return conclude(&r, outcome_of(why.reason), why.detail);
  bool seen = false;
  const int rate = find_rate(handle, &seen);
  // No start byte among the first bytes read is also what bytes that are
  // no frame at all give: listen once more for the rest of them.
  if (rate == 0 && !seen) {
    std::uint8_t rest[16];
    seen = port::read_some(handle, rest, sizeof rest) != 0;
  }
  port::close_port(handle);
  if (rate == 0) {
    return conclude(&r, RF_PROBE_NO_READER,
                    seen ? "bytes came back, but not a reader's answer" : "nothing came back");
  }
  conclude(&r, RF_PROBE_READER, "");
  if (resolved) std::snprintf(r.detail, sizeof r.detail, "at %.250s", path.text);
  r.baud = rate;
}

std::vector<rf_probe_result> search(const char* const* extra, int count) {
  // A device named twice is probed once; an extra device that is a listed
  // port's stable name is that port, and two probes of one port at once
  // would find it busy.
  std::vector<DeviceName> devices;
  std::vector<DeviceName> stable;
  for (const rf_port_info& p : list_all()) {
    if (named(devices, p.device)) continue;
    devices.push_back(name_of(p.device));
    stable.push_back(name_of(p.stable_path));
  }
  // The caller's devices are probed by the names given, whole: a name too
  // long to keep is the probe's to refuse, never to shorten and open.
  const std::size_t listed = devices.size();
  std::vector<const char*> given;
  for (int i = 0; i < count; ++i) {
    const char* name = extra[i];
    const bool again = std::any_of(given.begin(), given.end(),
                                   [name](const char* g) { return std::strcmp(g, name) == 0; });
    if (!again && !named(devices, name) && !named(stable, name)) given.push_back(name);
  }

  std::vector<rf_probe_result> results(listed + given.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next++) < results.size();)
      probe(i < listed ? devices[i].text : given[i - listed], results[i]);
  };
  // The calling thread probes too, so a single device needs no thread; a
  // thread that cannot be started leaves its share to the others.
  std::vector<std::thread> threads;
  const std::size_t helpers = std::min(results.size(), kMaxParallel);
  for (std::size_t i = 1; i < helpers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& t : threads) t.join();
  return results;
}

}  // namespace velkar::reader

extern "C" {

VELKAR_API int VELKAR_CALL rf_open_device_ex(const char* device, int baud, rf_probe_result* why) {
  return velkar::reader::open_device(device, baud, false, why);
}

VELKAR_API int VELKAR_CALL rf_init_device_ex(const char* device, int baud, rf_probe_result* why) {
  return velkar::reader::open_device(device, baud, true, why);
}

VELKAR_API int VELKAR_CALL rf_probe_device(const char* device, rf_probe_result* result) {
  if (device == nullptr || result == nullptr) return RF_PARAM_ERROR;
  velkar::reader::probe(device, *result);
  return result->outcome;
}

VELKAR_API int VELKAR_CALL rf_find_readers(const char* const* extra_devices, int extra_count,
                                           rf_probe_result* results, int capacity) {
  if (extra_count < 0 || capacity < 0 || (extra_count > 0 && extra_devices == nullptr) ||
      (capacity > 0 && results == nullptr)) {
    return RF_PARAM_ERROR;
  }
  for (int i = 0; i < extra_count; ++i)
    if (extra_devices[i] == nullptr) return RF_PARAM_ERROR;
  const std::vector<rf_probe_result> found = velkar::reader::search(extra_devices, extra_count);
  const std::size_t n = std::min(found.size(), static_cast<std::size_t>(capacity));
  std::copy(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(n), results);
  return static_cast<int>(found.size());
}

}  // extern "C"
