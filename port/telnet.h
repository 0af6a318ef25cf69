// Telnet with the COM port control option (RFC 854, RFC 2217), the part a
// client of a serial device server needs: escaping the data it sends, and
// taking the server's stream apart into data, negotiation to answer, and
// the server's answers to port commands. Pure: bytes in, bytes out; no
// state survives a call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkar::telnet {

constexpr std::uint8_t kIac = 255;
constexpr std::uint8_t kDont = 254;
constexpr std::uint8_t kDo = 253;
constexpr std::uint8_t kWont = 252;
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kSb = 250;
constexpr std::uint8_t kSe = 240;

// Options.
constexpr std::uint8_t kBinary = 0;
constexpr std::uint8_t kSuppressGoAhead = 3;
constexpr std::uint8_t kComPort = 44;

// COM port commands, client to server; the server answers each with the
// same command plus kServerOffset.
constexpr std::uint8_t kSetBaudrate = 1;
constexpr std::uint8_t kSetDatasize = 2;
constexpr std::uint8_t kSetParity = 3;
constexpr std::uint8_t kSetStopsize = 4;
constexpr std::uint8_t kSetControl = 5;
constexpr std::uint8_t kPurgeData = 12;
constexpr std::uint8_t kServerOffset = 100;

constexpr std::uint8_t kParityNone = 1;
constexpr std::uint8_t kStopsizeOne = 1;
constexpr std::uint8_t kControlNoFlow = 1;
constexpr std::uint8_t kPurgeBoth = 3;  // the server's receive and transmit buffers

// A sub-negotiation longer than this without its end is not one: its start
// is taken as line noise.
constexpr std::size_t kMaxSubnegotiation = 64;
// Room for the answers one scan may give (three bytes each).
constexpr std::size_t kMaxReplies = 96;

// Copies `n` bytes to `out` with every 0xFF doubled; `out` has room for 2n.
// Returns the length written.
std::size_t escape(const std::uint8_t* in, std::size_t n, std::uint8_t* out);

// How many of the `n` bytes at `in` went out whole when the first `sent`
// bytes of their escaped form did: an 0xFF counts only with both its bytes.
std::size_t source_bytes(const std::uint8_t* in, std::size_t n, std::size_t sent);

// The bytes that open a session: we will and do binary and suppress-go-ahead,
// and we will the COM port option. Returns the length (at most 16) in `out`.
std::size_t greeting(std::uint8_t* out);

// IAC SB COM-PORT `command` value... IAC SE, with `value` escaped. Returns
// the length (at most 4 + 2n + 2) in `out`.
std::size_t port_command(std::uint8_t command, const std::uint8_t* value, std::size_t n,
                         std::uint8_t* out);

struct Scan {
  std::size_t consumed = 0;   // bytes of the input taken apart
  std::size_t data = 0;       // data bytes written to `data_out`
  bool incomplete = false;    // the input ends inside a sequence (not consumed)
  bool com_port_on = false;   // the server does the COM port option
  bool com_port_off = false;  // the server refuses it
  bool purged = false;        // the server confirmed a purge
  std::uint8_t reply[kMaxReplies];
  std::size_t reply_len = 0;  // negotiation answers to send back
};

// Takes `n` received bytes apart. Data bytes go to `data_out` (room for n).
// Options other than ours are refused; ours are never answered again, so a
// negotiation cannot loop. Stops before a sequence the input ends inside
// of. Unknown or broken sequences are dropped like line noise.
Scan scan(const std::uint8_t* in, std::size_t n, std::uint8_t* data_out);

}  // namespace velkar::telnet
