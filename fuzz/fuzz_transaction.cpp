// Arbitrary reader bytes into one command transaction over the scripted port,
// with arbitrary transaction options, command code and data. The plain model
// of frame_model.h says what the result, the body, the bytes written and the
// time spent must be; any difference aborts.
// Above all: a frame whose check byte or status is wrong never gives RF_OK.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/velkar.h"
#include "frame/frame.h"
#include "fuzz/frame_model.h"
#include "port/port.h"
#include "tests/support/scripted_port.h"

namespace {

using velkar::frame::Body;
using velkar::frame::kBodySize;
using velkar::frame::kMaxData;
using velkar::frame::Options;
using velkar::fuzz::Expected;
using velkar::fuzz::model;
using velkar::testing::Bytes;
using velkar::testing::Event;
using velkar::testing::ScriptedPort;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t code = data[0];
  const std::uint8_t flags = data[1];
  const std::uint8_t fill = data[2];
  const std::size_t n = data[3] % (kMaxData + 1);
  if (size < 4 + n) return 0;
  const std::uint8_t* request_data = data + 4;
  const Bytes reader(data + 4 + n, data + size);

  Options o{};
  o.pre_pause_ms = (flags & 1) ? 10 : 0;
  o.fail_pause_ms = (flags & 2) ? 1000 : 0;
  o.fail_code = (flags & 4) ? RF_READ_ERROR : RF_FAIL;
  o.write_check = (flags & 8) != 0;
  o.fill = fill;
  const bool args_ok = (flags & 0x10) == 0;
  const bool fail_a_write = (flags & 0x20) != 0;
  const std::size_t failing_write = (flags >> 6) % (n + 4);  // one of the frame's bytes

  ScriptedPort port;
  const int handle = port.open();
  REQUIRE(handle >= 0);
  // The scripted reader answers whatever looks like a whole request to it;
  // with a byte missing that may or may not happen.
  bool answered = false;
  port.respond_with([&](const Bytes&, int) {
    if (answered) return Bytes{};
    answered = true;
    return reader;
  });
  if (fail_a_write) port.fail_write(failing_write);
  // However the line cuts the answer into pieces, the outcome is the same.
  port.set_read_chunk(code % 5);
  port.clear_log();

  Body body;
  std::memset(body.bytes, 0x5A, sizeof body.bytes);
  const int result = velkar::frame::run_command(handle, code, request_data, n, args_ok, o, body);

  // Every exchange starts with the purge, whatever follows.
  REQUIRE(!port.events().empty() && port.events()[0].kind == Event::Purge);
  const std::size_t writes = port.count(Event::Write) + port.count(Event::WriteFailed);
  if (!args_ok) {
    REQUIRE(result == RF_PARAM_ERROR);
    REQUIRE(writes == 0 && port.now_ms() == 0);
    rf_exit(handle);
    return 0;
  }
  if (fail_a_write && o.write_check) {
    REQUIRE(result == RF_WRITE_ERROR);
    REQUIRE(writes == failing_write + 1);
    REQUIRE(port.count(Event::Read) + port.count(Event::ReadTimeout) == 0);
    REQUIRE(port.now_ms() == o.pre_pause_ms);
    rf_exit(handle);
    return 0;
  }
  REQUIRE(writes == n + 4);

  REQUIRE(answered || fail_a_write);
  const Expected e = model(answered ? reader : Bytes{}, fill);
  std::int64_t spent =
      o.pre_pause_ms + e.timeouts * static_cast<std::int64_t>(velkar::port::kReadTimeoutMs);
  if (!e.started) {
    REQUIRE(result == RF_NO_RESPONSE);
  } else if (e.ok) {
    REQUIRE(result == RF_OK);
    REQUIRE(std::memcmp(body.bytes, e.body, kBodySize) == 0);
  } else {
    REQUIRE(result == o.fail_code);
    spent += o.fail_pause_ms;
  }
  REQUIRE(port.now_ms() == spent);
  // Nothing beyond what the model takes leaves the line.
  REQUIRE(port.pending_input() == (answered ? reader.size() : 0) - e.taken);
  rf_exit(handle);
  REQUIRE(!port.is_open());
  return 0;
}
