// Commands addressed to the reader itself: configuration, status, buzzer,
// display, frames the reader sends unasked, and the library's version text.
#include <cstdint>
#include <cstring>

#include "api/velkar.h"
#include "command/codes.h"
#include "command/command.h"
#include "frame/frame.h"

namespace {

using namespace velkar::cmd;

constexpr std::uint8_t kConfigModeA = 0xC6;
constexpr std::uint8_t kConfigModeB = 0xD6;
constexpr std::uint8_t kConfigValue = 0x0E;

constexpr Command kConfig{
    code::kConfig,
    kPauseBoth,
    {In::U8, In::U8},
    {{0, Test::OneOf, kConfigModeA, kConfigModeB}, {1, Test::Equals, kConfigValue, 0}},
    {}};
constexpr Command kGetStatus{code::kGetStatus, kFailPause, {}, {}, {{Out::Status, kPayload}}};
constexpr Command kBeep{code::kBeep, kPauseBoth, {In::U16}, {}, {}};
constexpr Command kBeep1{code::kBeep1, kPauseBoth, {In::U16}, {}, {}};
constexpr Command kDispmsg{code::kDisplay, kFailPause, {In::Display}, {}, {}};

constexpr std::size_t kDisplayPositions = 5;
constexpr std::uint8_t kDot = 0x10;    // added to the character before a '.'
constexpr std::uint8_t kBlank = 0x20;  // a position no character fills

struct Display {
  std::uint8_t wire[kDisplayPositions];  // leftmost position first
};

// Right-aligns `message` on the display: position 0 is the rightmost. The
// text is walked from its last character; a '.' marks the position the next
// character (the one before it in the text) lands on.
Display build_display(const char* message, std::size_t length) {
  std::uint8_t position[kDisplayPositions] = {};
  std::size_t p = 0;
  for (std::size_t i = length; i > 0 && p < kDisplayPositions; --i) {
    const auto c = static_cast<std::uint8_t>(message[i - 1]);
    if (c == '.') {
      position[p] = kDot;
      continue;
    }
    const std::uint8_t shown = c >= '0' && c <= '9' ? static_cast<std::uint8_t>(c - '0') : c;
    position[p] = static_cast<std::uint8_t>(position[p] + shown);
    ++p;
  }
  for (; p < kDisplayPositions; ++p) position[p] = kBlank;
  Display d{};
  for (std::size_t k = 0; k < kDisplayPositions; ++k)
    d.wire[k] = position[kDisplayPositions - 1 - k];
  return d;
}

constexpr char kVersion[] = "ZAV_K8LIB_V3.00";
static_assert(sizeof kVersion == 16, "the version text fills exactly 16 bytes with its zero");

}  // namespace

extern "C" {

VELKAR_API int VELKAR_CALL rf_config(int handle, unsigned char config_mode,
                                     unsigned char config_value) {
  return execute(handle, kConfig, {config_mode, config_value});
}

VELKAR_API int VELKAR_CALL rf_get_status(int handle, unsigned char* reader_status) {
  return execute(handle, kGetStatus, {reader_status});
}

VELKAR_API int VELKAR_CALL rf_beep(int handle, unsigned short beep_value) {
  return execute(handle, kBeep, {beep_value});
}

VELKAR_API int VELKAR_CALL rf_beep1(int handle, unsigned short beep_value) {
  return execute(handle, kBeep1, {beep_value});
}

VELKAR_API int VELKAR_CALL rf_dispmsg(int handle, unsigned char message_length,
                                      const char* message) {
  const Display display = build_display(message, message_length);
  return execute(handle, kDispmsg, {display.wire});
}

// Only the receiving half of a transaction: no purge, no request, no pause,
// and no status test, so whatever the reader sent unasked is taken as it is.
VELKAR_API int VELKAR_CALL GetSN(int handle, unsigned int* serial) {
  velkar::frame::Body body{};
  const velkar::frame::Received r = velkar::frame::read_response(handle, body);
  if (!r.started) return RF_NO_RESPONSE;
  if (!r.check_ok) return RF_FAIL;
  std::uint32_t v = 0;
  for (unsigned i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(body.bytes[i]) << (8 * i);
  *serial = v;
  return RF_OK;
}

VELKAR_API int VELKAR_CALL rf_lib_ver(char* version) {
  std::memcpy(version, kVersion, sizeof kVersion);
  return RF_OK;
}

}  // extern "C"
