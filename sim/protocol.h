// The reader's side of the frame protocol: the command table, the status
// codes, frame building, the request stream parser and the trace decoder.
// Pure: bytes in, bytes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velkar::sim {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kStart = 0xA7;
// The longest frame the reader reads or sends: a length byte above this is
// not a frame.
constexpr std::uint8_t kMaxLength = 39;

// Status byte (body position 0) of every answer.
enum Status : std::uint8_t {
  kOk = 0x00,
  kNoCard = 0x01,            // no card in the field, or none answers this request
  kAuthFailed = 0x02,        // the key did not match; the card went back to idle
  kNotAuthenticated = 0x03,  // the block's sector is not authenticated
  kAccessDenied = 0x04,      // the access conditions forbid it
  kNotValueBlock = 0x05,     // the block is not in the value block format
  kBadArgument = 0x06,       // block, sector, mode or rate out of range
  kNoKey = 0x07,             // the key store holds no key for that mode and sector
  kNoTransfer = 0x08,        // the transfer buffer is empty
  kValueOverflow = 0x09,     // the result leaves the value's range
  kVerifyFailed = 0x0A,      // the block read back differs from what was written
  kBadAccessBits = 0x0B,     // access bytes that do not match their inverse
  kWrongCard = 0x0C,         // the card in the field has another serial number
  kBadLength = 0x0E,         // the length byte does not fit the command code
  kUnknownCommand = 0x0F,    // no such command code
  kInjected = 0x10,          // default status of the injected error fault
};

const char* status_name(std::uint8_t status);

struct CommandInfo {
  std::uint8_t code;
  std::uint8_t length;  // the request's length byte
  const char* name;
};

// The command with this code and request length byte, or nullptr.
const CommandInfo* find_command(std::uint8_t code, std::uint8_t length);
// Whether any command has this code (whatever its length).
bool known_code(std::uint8_t code);
// Every command of the reader, in code order.
const std::vector<CommandInfo>& commands();

std::uint8_t xor_of(const std::uint8_t* bytes, std::size_t n);

// Multi-byte fields of requests and answers go least significant byte first.
std::uint16_t le16_at(const std::uint8_t* p);
std::uint32_t le32_at(const std::uint8_t* p);
void append_le16(Bytes& b, std::uint16_t v);
void append_le32(Bytes& b, std::uint32_t v);

// A7 L body... check, L = body size (at most kMaxLength).
Bytes make_frame(const Bytes& body);

// A whole, well-formed request: start byte, a length byte 1..kMaxLength,
// exactly length + 3 bytes, and a matching check byte.
bool valid_request(const std::uint8_t* frame, std::size_t n);

// Cuts a byte stream into request frames. Bytes before a start byte are
// noise and skipped; a length byte of 0 or above kMaxLength, or a frame
// whose check byte does not match, is dropped and the search for a start
// byte goes on from the byte after the dropped start byte, so a valid frame
// hidden in garbage is still found.
class RequestParser {
 public:
  struct Result {
    std::vector<Bytes> frames;   // valid requests, in order
    std::vector<Bytes> garbled;  // dropped candidates (for the trace)
  };
  Result push(const std::uint8_t* bytes, std::size_t n);
  // Drops a frame begun but not finished (the line went quiet mid-frame).
  // Returns the bytes dropped.
  Bytes reset();
  bool mid_frame() const { return !pending_.empty(); }

 private:
  void scan(Result& out);
  Bytes pending_;
};

// One line of trace: direction, hex and a decode of command and fields.
// Key bytes show as ** unless `show_keys`.
std::string describe_request(const Bytes& frame, bool show_keys = false);
std::string request_hex(const Bytes& frame, bool show_keys = false);
// The check byte of a frame with bytes shown as ** is shown as ** too: it
// is the XOR of the frame. An answer is decoded after the request it
// answers: reading a trailer, its key A and key B bytes are key bytes.
// `bytes` may begin with noise before the frame's start byte.
std::string describe_response(const Bytes& frame, const Bytes& request, bool show_keys = false);
std::string response_hex(const Bytes& bytes, const Bytes& request, bool show_keys = false);
// Decodes an answer showing every byte, knowing only the request's code.
std::string describe_response(const Bytes& frame, std::uint8_t request_code);
std::string hex(const Bytes& bytes);

}  // namespace velkar::sim
