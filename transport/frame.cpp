/*
 * Sends one command to a reader as a framed request and judges the framed answer. run_command
 * drives the exchange: it purges the port, sends what build_request laid out, then lets
 * read_response find the start byte and fill the body. In both directions the last byte is the XOR
 * of the bytes before it.
 */
#include "frame.h"

#include <cstring>

#include "port.h"
#include "velkar.h"

namespace velkar::frame {

std::uint8_t check_byte(const std::uint8_t* bytes, std::size_t n) {
  std::uint8_t x = 0;
  for (std::size_t i = 0; i < n; ++i) x = static_cast<std::uint8_t>(x ^ bytes[i]);
  return x;
}

// The length byte counts code and data only: two data bytes give length 3 in a 6-byte frame. out
// needs room for n + 4 bytes.
std::size_t build_request(std::uint8_t code, const std::uint8_t* data, std::size_t n,
                          std::uint8_t* out) {
  out[0] = kStart;
  out[1] = static_cast<std::uint8_t>(n + 1);
  out[2] = code;
  if (n != 0) std::memcpy(out + 3, data, n);
  out[n + 3] = check_byte(out, n + 3);
  return n + 4;
}

bool wait_frame_start(int handle, std::uint8_t& start) {
  for (int i = 0; i < kStartSearch; ++i) {
    // A read that times out leaves start as it was and still uses up a try, so the caller must not
    // pass in kStart.
    port::read_byte(handle, &start);
    if (start == kStart) return true;
  }
  return false;
}

Received read_response(int handle, Body& body, std::uint8_t& start, std::uint8_t& length) {
  if (!wait_frame_start(handle, start)) return {false, false};
  port::read_byte(handle, &length);
  const std::size_t l = length;
  // Body and check byte: l + 1 reads, each attempted whatever the earlier
  // ones brought, but never past the buffer.
  const std::size_t reads = l + 1 <= kBodySize ? l + 1 : kBodySize;
  for (std::size_t i = 0; i < reads; ++i) port::read_byte(handle, &body.bytes[i]);
  // The check byte found no room in the buffer, so the frame counts as started but failed.
  if (l >= kBodySize) return {true, false};
  const std::uint8_t x = static_cast<std::uint8_t>(kStart ^ length ^ check_byte(body.bytes, l));
  return {true, x == body.bytes[l]};
}

int run_command(int handle, std::uint8_t code, const std::uint8_t* data, std::size_t n,
                bool args_ok, const Options& options, Body& body, std::size_t needed) {
  std::uint8_t start = 0;
  std::uint8_t length = 0;
  // Positions whose byte never arrives keep this fill, since a timed-out read stores nothing.
  std::memset(body.bytes, options.fill, sizeof body.bytes);

  port::purge_port(handle);
  if (!args_ok) return RF_PARAM_ERROR;

  std::uint8_t request[kMaxRequest];
  const std::size_t size = build_request(code, data, n, request);
  if (options.pre_pause_ms != 0) port::pause_ms(options.pre_pause_ms);

  for (std::size_t i = 0; i < size; ++i) {
    if (port::write_byte(handle, request[i]) == 0 && options.write_check) return RF_WRITE_ERROR;
  }

  const Received r = read_response(handle, body, start, length);
  if (!r.started) return RF_NO_RESPONSE;
  // A length byte of 0 puts the check byte at position 0, where it is also
  // read as the status.
  if (r.check_ok && body.bytes[0] == 0 && length >= needed) return RF_OK;
  if (options.fail_pause_ms != 0) port::pause_ms(options.fail_pause_ms);
  return options.fail_code;
}

}  // namespace velkar::frame
