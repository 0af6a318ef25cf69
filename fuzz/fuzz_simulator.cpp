// Arbitrary bytes from the library's side into the simulated reader's
// request parser, command engine and fault shaping. Input layout:
//   byte 0   flags: bit 0 a 4 KiB card, bit 1 take the card out of the field
//            halfway, bits 4-7 chunk size - 1 for feeding the parser
//   byte 1   fault kind applied to every answer (modulo the kinds), byte 2
//            its parameter
//   the rest the byte stream
// Checked: the parser yields only well-formed requests; the reader answers
// each with at most one frame that the library's receiving rules read as a
// whole frame with a matching check byte and the request's command code at
// body position 1; the faults change an answer only as their kind says.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/frame_model.h"
#include "sim/faults.h"
#include "sim/protocol.h"
#include "sim/reader.h"

namespace {

using velkar::sim::Bytes;
using velkar::sim::Fault;
using velkar::sim::FaultKind;

void check_answer(const Bytes& request, const Bytes& answer) {
  if (answer.empty()) return;
  REQUIRE(answer.size() >= 3 && answer.size() <= 39u + 3u);
  REQUIRE(answer[0] == velkar::sim::kStart && answer.size() == answer[1] + 3u);
  const velkar::fuzz::Expected e = velkar::fuzz::model(answer, 0);
  REQUIRE(e.started && e.check_ok && e.timeouts == 0);
  REQUIRE(answer[1] >= 2 && answer[3] == request[2]);
}

void check_shape(const Bytes& answer, const Fault& fault, std::uint8_t code) {
  const velkar::sim::Shaped s = velkar::sim::shape(answer, fault, code);
  REQUIRE(s.byte_delay_ms >= 0);
  if (answer.empty()) return;
  switch (fault.kind) {
    case FaultKind::None: REQUIRE(s.bytes == answer && !s.hang_up); break;
    case FaultKind::BadCheck: {
      // Damaged, and so the library must never take it as valid.
      const velkar::fuzz::Expected e = velkar::fuzz::model(s.bytes, 0);
      REQUIRE(!e.check_ok);
      break;
    }
    case FaultKind::Noise:
    case FaultKind::Surplus:
      // The answer itself is still in there, unchanged.
      REQUIRE(std::search(s.bytes.begin(), s.bytes.end(), answer.begin(), answer.end()) !=
              s.bytes.end());
      break;
    case FaultKind::Silence:
    case FaultKind::HangUp: REQUIRE(s.bytes.empty()); break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t flags = data[0];
  constexpr int kKinds = static_cast<int>(FaultKind::HangUp) + 1;
  const Fault fault{static_cast<FaultKind>(data[1] % kKinds), data[2] % 64};
  const std::size_t chunk = (flags >> 4) + 1u;
  const std::uint8_t* stream = data + 3;
  const std::size_t n = size - 3;

  velkar::sim::Reader reader(9600, (flags & 1) != 0);
  velkar::sim::RequestParser parser;
  for (std::size_t pos = 0; pos < n; pos += chunk) {
    if ((flags & 2) != 0 && pos >= n / 2) reader.remove_card();
    const std::size_t take = std::min(chunk, n - pos);
    const velkar::sim::RequestParser::Result r = parser.push(stream + pos, take);
    for (const Bytes& frame : r.frames) {
      REQUIRE(velkar::sim::valid_request(frame.data(), frame.size()));
      const Bytes answer = reader.handle(frame.data(), frame.size());
      check_answer(frame, answer);
      check_shape(answer, fault, frame[2]);
      (void)velkar::sim::describe_request(frame);
      if (!answer.empty()) (void)velkar::sim::describe_response(answer, frame[2]);
    }
    for (const Bytes& g : r.garbled) (void)velkar::sim::hex(g);
  }
  parser.reset();
  REQUIRE(!parser.mid_frame());
  // The engine alone takes anything without complaint.
  (void)reader.handle(stream, n);
  (void)reader.display_text();
  return 0;
}
