#include "sim/protocol.h"

#include <algorithm>
#include <cstdio>

#include "sim/commands.h"

namespace velkar::sim {

namespace {

struct Described {
  CommandInfo command;
  // The data fields in order, as name:kind pairs: b byte, w 16-bit, l 32-bit
  // (serial, hex), v signed 32-bit value, k 6-byte key, d 16 data bytes.
  const char* fields;
};

const Described kCommands[] = {
    {{kCmdCard, 2, "card"}, "mode:b"},
    {{kCmdRequest, 2, "request"}, "mode:b"},
    {{kCmdAnticoll, 2, "anticoll"}, "reserved:b"},
    {{kCmdSelect, 5, "select"}, "serial:l"},
    {{kCmdLoadKey, 9, "load_key"}, "mode:b sector:b key:k"},
    {{kCmdHalt, 1, "halt"}, ""},
    {{kCmdRead, 2, "read"}, "block:b"},
    {{kCmdWrite, 18, "write"}, "block:b data:d"},
    {{kCmdAuthentication, 3, "authentication"}, "mode:b sector:b"},
    {{kCmdChangeB3, 19, "changeb3"}, "sector:b key_a:k c0:b c1:b c2:b c3:b reserved:b key_b:k"},
    {{kCmdCheckWrite, 23, "check_write"}, "serial:l mode:b block:b data:d"},
    {{kCmdHlAuthentication, 8, "HL_authentication"}, "mode:b serial:l key_mode:b sector:b"},
    {{kCmdHlRead, 7, "HL_read"}, "mode:b block:b serial:l"},
    {{kCmdHlWrite, 23, "HL_write"}, "mode:b block:b serial:l data:d"},
    {{kCmdAuthentication2, 4, "authentication_2"}, "mode:b key_sector:b sector:b"},
    {{kCmdGetStatus, 1, "get_status"}, ""},
    {{kCmdConfig, 3, "config"}, "mode:b value:b"},
    {{kCmdProbe, 3, "probe"}, "a:b b:b"},
    {{kCmdBeep, 3, "beep"}, "value:w"},
    {{kCmdBaudSwitch, 2, "baud_switch"}, "rate:b"},
    {{kCmdInitVal, 6, "initval"}, "block:b value:v"},
    {{kCmdIncrement, 6, "increment"}, "block:b value:v"},
    {{kCmdDecrement, 6, "decrement"}, "block:b value:v"},
    {{kCmdReadVal, 2, "readval"}, "block:b"},
    {{kCmdRestore, 2, "restore"}, "block:b"},
    {{kCmdTransfer, 2, "transfer"}, "block:b"},
    {{kCmdHlInitVal, 11, "HL_initval"}, "mode:b block:b serial:l value:v"},
    {{kCmdHlIncrement, 11, "HL_increment"}, "mode:b block:b serial:l value:v"},
    {{kCmdHlDecrement, 11, "HL_decrement"}, "mode:b block:b serial:l value:v"},
    {{kCmdInitValMl, 3, "initval_ml"}, "value:w"},
    {{kCmdReadValMl, kLenReadValMl, "readval_ml"}, ""},
    {{kCmdBeep1, kLenBeep1, "beep1"}, "value:w"},
    {{kCmdDecrementTransfer, 4, "decrement_transfer"}, "reserved:b value:w"},
    {{kCmdChangeMl, 20, "change_ml"}, "mode:b serial:l key:k sector:b key_mode:b new_key:k"},
    {{kCmdDispMsg, 6, "dispmsg"}, "d4:b d3:b d2:b d1:b d0:b"},
};

const Described* find(std::uint8_t code, std::uint8_t length) {
  for (const Described& d : kCommands) {
    if (d.command.code == code && d.command.length == length) return &d;
  }
  return nullptr;
}

std::uint32_t le(const std::uint8_t* p, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void append_le(Bytes& b, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::string hex_of(const std::uint8_t* p, std::size_t n, const char* sep) {
  std::string s;
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    if (i != 0) s += sep;
    s += b;
  }
  return s;
}

std::size_t width_of(char kind) {
  return kind == 'b' ? 1 : kind == 'w' ? 2 : kind == 'k' ? 6 : kind == 'd' ? 16 : 4;
}

// Calls f(kind, name, offset) for each field of the list.
template <typename F>
void each_field(const char* fields, F f) {
  const std::string list = fields;
  std::size_t pos = 0, at = 0;
  while (pos < list.size()) {
    std::size_t end = list.find(' ', pos);
    if (end == std::string::npos) end = list.size();
    const std::string field = list.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t colon = field.find(':');
    const char kind = field[colon + 1];
    f(kind, field.substr(0, colon), at);
    at += width_of(kind);
  }
}

// A write of a sector trailer carries key A in its bytes 0-5 and key B in
// 10-15. Trailers are the blocks numbered 3 mod 4 in either card size (the
// big sectors of a 4 KiB card end on such blocks too); a data block so
// numbered is masked as well, which costs a trace nothing. Gives the offset
// of the block data among the data bytes, or -1 when nothing is a key.
long trailer_data_at(const char* fields, const std::uint8_t* data, std::size_t n) {
  long block = -1, at_data = -1;
  each_field(fields, [&](char kind, const std::string& name, std::size_t at) {
    if (kind == 'b' && name == "block" && at < n) block = data[at];
    if (kind == 'd') at_data = static_cast<long>(at);
  });
  return block >= 0 && block % 4 == 3 ? at_data : -1;
}

bool trailer_key_byte(std::size_t i) { return i < 6 || (i >= 10 && i < 16); }

// Decodes the data bytes by the field list; what is left over is shown raw.
std::string decode_fields(const char* fields, const std::uint8_t* data, std::size_t n,
                          bool show_keys) {
  std::string out;
  std::size_t used = 0;
  char b[32];
  const long trailer_at = show_keys ? -1 : trailer_data_at(fields, data, n);
  each_field(fields, [&](char kind, const std::string& name, std::size_t at) {
    const std::size_t width = width_of(kind);
    if (at + width > n) return;
    const std::uint8_t* p = data + at;
    used = at + width;
    out += ' ' + name + '=';
    if (kind == 'k' && !show_keys) {
      out += "************";
      return;
    }
    if (kind == 'd' && trailer_at >= 0) {
      for (std::size_t i = 0; i < width; ++i)
        out += trailer_key_byte(i) ? std::string("**") : hex_of(p + i, 1, "");
      return;
    }
    switch (kind) {
      case 'b':
        std::snprintf(b, sizeof b, "0x%02X", p[0]);
        out += b;
        break;
      case 'w':
        std::snprintf(b, sizeof b, "%u", static_cast<unsigned>(le(p, 2)));
        out += b;
        break;
      case 'l':
        std::snprintf(b, sizeof b, "%08X", static_cast<unsigned>(le(p, 4)));
        out += b;
        break;
      case 'v':
        std::snprintf(b, sizeof b, "%d", static_cast<int>(static_cast<std::int32_t>(le(p, 4))));
        out += b;
        break;
      default: out += hex_of(p, width, ""); break;
    }
  });
  if (used < n) out += " extra=" + hex_of(data + used, n - used, "");
  return out;
}

}  // namespace

const char* status_name(std::uint8_t status) {
  switch (status) {
    case kOk: return "ok";
    case kNoCard: return "no card";
    case kAuthFailed: return "authentication failed";
    case kNotAuthenticated: return "not authenticated";
    case kAccessDenied: return "access denied";
    case kNotValueBlock: return "not a value block";
    case kBadArgument: return "bad argument";
    case kNoKey: return "no key loaded";
    case kNoTransfer: return "transfer buffer empty";
    case kValueOverflow: return "value overflow";
    case kVerifyFailed: return "verify failed";
    case kBadAccessBits: return "bad access bits";
    case kWrongCard: return "wrong card";
    case kBadLength: return "bad length";
    case kUnknownCommand: return "unknown command";
    case kInjected: return "injected error";
    default: return "status";
  }
}

const CommandInfo* find_command(std::uint8_t code, std::uint8_t length) {
  const Described* d = find(code, length);
  return d == nullptr ? nullptr : &d->command;
}

bool known_code(std::uint8_t code) {
  for (const Described& d : kCommands) {
    if (d.command.code == code) return true;
  }
  return false;
}

const std::vector<CommandInfo>& commands() {
  static const std::vector<CommandInfo> all = [] {
    std::vector<CommandInfo> v;
    for (const Described& d : kCommands) v.push_back(d.command);
    return v;
  }();
  return all;
}

std::uint8_t xor_of(const std::uint8_t* bytes, std::size_t n) {
  std::uint8_t x = 0;
  for (std::size_t i = 0; i < n; ++i) x = static_cast<std::uint8_t>(x ^ bytes[i]);
  return x;
}

std::uint16_t le16_at(const std::uint8_t* p) { return static_cast<std::uint16_t>(le(p, 2)); }

std::uint32_t le32_at(const std::uint8_t* p) { return le(p, 4); }

void append_le16(Bytes& b, std::uint16_t v) { append_le(b, v, 2); }

void append_le32(Bytes& b, std::uint32_t v) { append_le(b, v, 4); }

Bytes make_frame(const Bytes& body) {
  // Sized once and filled in place (growing it by insert trips a false
  // -Wfree-nonheap-object in g++ 12 at -O3).
  Bytes f(body.size() + 3);
  f[0] = kStart;
  f[1] = static_cast<std::uint8_t>(body.size());
  std::copy(body.begin(), body.end(), f.begin() + 2);
  f.back() = xor_of(f.data(), f.size() - 1);
  return f;
}

bool valid_request(const std::uint8_t* frame, std::size_t n) {
  if (frame == nullptr || n < 4 || frame[0] != kStart) return false;
  const std::uint8_t length = frame[1];
  if (length == 0 || length > kMaxLength || n != static_cast<std::size_t>(length) + 3) return false;
  return xor_of(frame, n - 1) == frame[n - 1];
}

RequestParser::Result RequestParser::push(const std::uint8_t* bytes, std::size_t n) {
  Result out;
  pending_.insert(pending_.end(), bytes, bytes + n);
  scan(out);
  return out;
}

Bytes RequestParser::reset() {
  Bytes dropped;
  dropped.swap(pending_);
  return dropped;
}

void RequestParser::scan(Result& out) {
  std::size_t at = 0;
  for (;;) {
    while (at < pending_.size() && pending_[at] != kStart) ++at;
    if (pending_.size() - at < 2) break;
    const std::uint8_t length = pending_[at + 1];
    if (length == 0 || length > kMaxLength) {
      out.garbled.emplace_back(pending_.begin() + static_cast<std::ptrdiff_t>(at),
                               pending_.begin() + static_cast<std::ptrdiff_t>(at) + 2);
      ++at;
      continue;
    }
    const std::size_t need = static_cast<std::size_t>(length) + 3;
    if (pending_.size() - at < need) break;
    Bytes frame(pending_.begin() + static_cast<std::ptrdiff_t>(at),
                pending_.begin() + static_cast<std::ptrdiff_t>(at + need));
    if (valid_request(frame.data(), frame.size())) {
      out.frames.push_back(std::move(frame));
      at += need;
    } else {
      out.garbled.push_back(std::move(frame));
      ++at;
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

std::string hex(const Bytes& bytes) { return hex_of(bytes.data(), bytes.size(), " "); }

// Shows frame byte `i` of the text `s` that hex() made as **. Each byte is
// 3 characters of the text ("XX ").
void mask_hex(std::string& s, std::size_t i) {
  if (3 * i + 2 <= s.size()) s.replace(3 * i, 2, "**");
}

std::string request_hex(const Bytes& frame, bool show_keys) {
  std::string s = hex(frame);
  const Described* d = frame.size() >= 3 ? find(frame[2], frame[1]) : nullptr;
  if (show_keys || d == nullptr) return s;
  // Data starts at frame byte 3; the check byte is the last.
  bool masked = false;
  const auto mask = [&](std::size_t i) {
    if (i + 1 >= frame.size()) return;
    mask_hex(s, i);
    masked = true;
  };
  each_field(d->fields, [&](char kind, const std::string&, std::size_t at) {
    if (kind != 'k') return;
    for (std::size_t i = 0; i < 6; ++i) mask(3 + at + i);
  });
  const std::size_t data = frame.size() >= 4 ? frame.size() - 4 : 0;
  const long trailer_at = trailer_data_at(d->fields, frame.data() + 3, data);
  if (trailer_at >= 0) {
    for (std::size_t i = 0; i < 16; ++i) {
      if (trailer_key_byte(i)) mask(3 + static_cast<std::size_t>(trailer_at) + i);
    }
  }
  // The check byte is the XOR of the frame: shown, it would give away the
  // XOR of the hidden bytes.
  if (masked) mask_hex(s, frame.size() - 1);
  return s;
}

std::string describe_request(const Bytes& frame, bool show_keys) {
  if (frame.size() < 3) return "(short frame)";
  const Described* d = find(frame[2], frame[1]);
  char b[48];
  if (d == nullptr) {
    std::snprintf(b, sizeof b, "code 0x%02X (%s)", frame[2],
                  known_code(frame[2]) ? "wrong length" : "unknown");
    return b;
  }
  const std::size_t data = frame.size() >= 4 ? frame.size() - 4 : 0;
  return std::string(d->command.name) + decode_fields(d->fields, frame.data() + 3, data, show_keys);
}

namespace {

// The answers that carry a block read, and where its data starts in the
// answer's body (status at 0).
struct BlockAnswer {
  std::uint8_t code;
  std::size_t data_at;
};
const BlockAnswer kBlockAnswers[] = {{kCmdRead, 2}, {kCmdHlRead, 6}};

// The body positions of the answer to `request` that hold key bytes: key A
// and key B of a trailer read.
std::uint64_t answer_keys(const Bytes& request) {
  if (request.size() < 4) return 0;
  const Described* d = find(request[2], request[1]);
  if (d == nullptr) return 0;
  long block = -1;
  each_field(d->fields, [&](char kind, const std::string& name, std::size_t at) {
    if (kind == 'b' && name == "block" && 3 + at + 1 < request.size()) block = request[3 + at];
  });
  if (block < 0 || block % 4 != 3) return 0;
  for (const BlockAnswer& a : kBlockAnswers) {
    if (a.code != request[2]) continue;
    std::uint64_t keys = 0;
    for (std::size_t i = 0; i < 16; ++i) {
      if (trailer_key_byte(i)) keys |= std::uint64_t{1} << (a.data_at + i);
    }
    return keys;
  }
  return 0;
}

// Which of `bytes` (noise, then a frame from its first start byte) a trace
// hides: the body's key bytes and then the check byte (body position L).
// When the frame has fewer bytes than its length byte asks for, which byte
// is where cannot be told: the whole body.
std::vector<bool> hidden_of_answer(const Bytes& bytes, std::uint64_t keys) {
  std::vector<bool> hidden(bytes.size(), false);
  if (keys == 0) return hidden;
  std::size_t start = 0;
  while (start < bytes.size() && bytes[start] != kStart) ++start;
  const std::size_t body_at = start + 2;
  if (body_at >= bytes.size()) return hidden;
  const std::size_t length = bytes[start + 1];
  if (bytes.size() - body_at < length + 1) {
    for (std::size_t i = body_at; i < bytes.size(); ++i) hidden[i] = true;
    return hidden;
  }
  bool any = false;
  for (std::size_t p = 0; p < length && p < 64; ++p) {
    if ((keys >> p & 1) == 0) continue;
    hidden[body_at + p] = true;
    any = true;
  }
  if (any) hidden[body_at + length] = true;
  return hidden;
}

std::string describe_answer(const Bytes& frame, std::uint8_t request_code, std::uint64_t keys) {
  if (frame.size() < 3 || frame[0] != kStart) return "(not a frame)";
  const std::size_t length = frame[1];
  if (length == 0 || frame.size() < length + 3) return "(length " + std::to_string(length) + ")";
  std::string s = "status=" + std::string(status_name(frame[2]));
  if (length >= 2 && frame[3] != request_code) {
    char b[16];
    std::snprintf(b, sizeof b, " for=0x%02X", frame[3]);
    s += b;
  }
  if (length > 2) {
    const std::vector<bool> hidden = hidden_of_answer(frame, keys);
    s += " payload=";
    for (std::size_t i = 4; i < length + 2; ++i) s += hidden[i] ? "**" : hex_of(&frame[i], 1, "");
  }
  return s;
}

}  // namespace

std::string describe_response(const Bytes& frame, std::uint8_t request_code) {
  return describe_answer(frame, request_code, 0);
}

std::string describe_response(const Bytes& frame, const Bytes& request, bool show_keys) {
  return describe_answer(frame, request.size() >= 3 ? request[2] : 0,
                         show_keys ? 0 : answer_keys(request));
}

std::string response_hex(const Bytes& bytes, const Bytes& request, bool show_keys) {
  std::string s = hex(bytes);
  if (show_keys) return s;
  const std::vector<bool> hidden = hidden_of_answer(bytes, answer_keys(request));
  for (std::size_t i = 0; i < hidden.size(); ++i) {
    if (hidden[i]) mask_hex(s, i);
  }
  return s;
}

}  // namespace velkar::sim
