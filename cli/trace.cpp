#include "cli/trace.h"

#include <cstdio>
#include <map>
#include <string>

#include "sim/protocol.h"
#include "velkar.h"

namespace velkar::cli {

namespace {

using sim::Bytes;

struct ToolTrace {
  bool show_keys = false;
  bool started = false;
  rf_time_ns first = 0;
  // The request last sent on each handle, to decode its answer.
  std::map<int, Bytes> last_request;
};

ToolTrace g_trace;

// The answer's frame from its start byte on, and the bytes of noise before.
std::size_t start_of_frame(const Bytes& b) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i] == sim::kStart) return i;
  }
  return b.size();
}

std::string decode(ToolTrace& t, int direction, int handle, const Bytes& bytes) {
  if (direction == RF_TRACE_SENT) {
    t.last_request[handle] = bytes;
    return "-> " + sim::request_hex(bytes, t.show_keys) + "  " +
           sim::describe_request(bytes, t.show_keys);
  }
  if (bytes.empty()) return "<- (nothing)";
  const std::size_t at = start_of_frame(bytes);
  const Bytes frame(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
  const Bytes& request = t.last_request[handle];
  // The library has put 0x00 in place of each key byte (and of the check
  // byte that would give their XOR away); they show as **.
  std::string line = "<- " + sim::response_hex(bytes, request, t.show_keys) + "  ";
  if (at != 0) line += "(" + std::to_string(at) + " bytes before the start) ";
  return line + sim::describe_response(frame, request, t.show_keys);
}

void VELKAR_CALL write_line(void* context, int direction, int handle, const unsigned char* bytes,
                            int length, rf_time_ns time_ns) {
  auto& t = *static_cast<ToolTrace*>(context);
  if (!t.started) {
    t.started = true;
    t.first = time_ns;
  }
  const double ms = static_cast<double>(time_ns - t.first) / 1e6;
  const std::string line = decode(t, direction, handle, Bytes(bytes, bytes + length));
  std::fprintf(stderr, "trace %9.3f ms  %s\n", ms, line.c_str());
}

}  // namespace

void start_trace(bool show_keys) {
  g_trace.show_keys = show_keys;
  rf_set_trace(&write_line, &g_trace, show_keys ? RF_TRACE_KEYS : 0);
}

}  // namespace velkar::cli
