// Opening a connection: rf_open opens a port as it is; rf_init also finds
// the reader's line rate, switches reader and port to the wanted rate and
// confirms the link.
#include "api/velkar.h"
#include "command/codes.h"
#include "transport/frame.h"
#include "transport/port.h"

namespace {

using velkar::frame::Body;
using velkar::frame::Options;
namespace port = velkar::port;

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

int probe_reader(int handle) {
  Body body;
  return velkar::frame::run_command(handle, kProbeCode, kProbeData, sizeof kProbeData, true,
                                    kProbeOptions, body);
}

int finish_open(int handle) {
  if (handle == port::kInvalidHandle) return RF_OPEN_ERROR;
  port::set_timeouts(handle);
  port::purge_port(handle);
  return handle;
}

int fail_init(int handle) {
  port::close_port(handle);
  return RF_OPEN_ERROR;
}

// Everything of rf_init after the port has opened.
int start_reader(int handle, int baud) {
  if (finish_open(handle) == RF_OPEN_ERROR) return RF_OPEN_ERROR;

  port::set_line_rate(handle, 9600);
  if (probe_reader(handle) != RF_OK) {
    port::set_line_rate(handle, 19200);
    if (probe_reader(handle) != RF_OK) return fail_init(handle);
  }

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
    if (probe_reader(handle) != RF_OK) return fail_init(handle);
    port::pause_ms(kAfterConfirmMs);
  }
  return handle;
}

bool usable_name(const char* device) { return device != nullptr && device[0] != '\0'; }

}  // namespace

extern "C" {

VELKAR_API int VELKAR_CALL rf_open(int port_index, int baud) {
  return finish_open(port::open_port(port_index, baud));
}

VELKAR_API int VELKAR_CALL rf_open_device(const char* device, int baud) {
  if (!usable_name(device)) return RF_OPEN_ERROR;
  return finish_open(port::open_named(device, baud));
}

VELKAR_API int VELKAR_CALL rf_exit(int handle) {
  port::close_port(handle);
  return 1;
}

VELKAR_API int VELKAR_CALL rf_init(int port_index, int baud) {
  return start_reader(port::open_port(port_index, baud), baud);
}

VELKAR_API int VELKAR_CALL rf_init_device(const char* device, int baud) {
  if (!usable_name(device)) return RF_OPEN_ERROR;
  return start_reader(port::open_named(device, baud), baud);
}

}  // extern "C"
