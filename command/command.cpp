#include "command/command.h"

#include <cstring>

#include "api/velkar.h"
#include "command/hex.h"

namespace velkar::cmd {

namespace {

void put_le(std::uint8_t* out, std::uint32_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_le(const std::uint8_t* in, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return v;
}

// Appends the bytes of one field; returns how many.
std::size_t encode(In field, const Arg& arg, std::uint8_t* out) {
  switch (field) {
    case In::U8:
    case In::BlockNo: out[0] = static_cast<std::uint8_t>(arg.value); return 1;
    case In::U16: put_le(out, arg.value, 2); return 2;
    case In::U32: put_le(out, arg.value, 4); return 4;
    case In::Zero: out[0] = 0; return 1;
    case In::I32At: {
      std::int32_t v;
      std::memcpy(&v, arg.in, sizeof v);
      put_le(out, static_cast<std::uint32_t>(v), 4);
      return 4;
    }
    case In::Key: std::memcpy(out, arg.in, 6); return 6;
    case In::Block: std::memcpy(out, arg.in, 16); return 16;
    case In::Display: std::memcpy(out, arg.in, 5); return 5;
    case In::KeyHex: hex::hex_to_bytes(static_cast<const char*>(arg.in), 6, out); return 6;
    case In::BlockHex: hex::hex_to_bytes(static_cast<const char*>(arg.in), 16, out); return 16;
    case In::None: break;
  }
  return 0;
}

bool passes(const Check& check, const Arg& arg) {
  const auto v = static_cast<std::uint8_t>(arg.value);
  switch (check.test) {
    case Test::AtMost: return v <= check.a;
    case Test::Equals: return v == check.a;
    case Test::OneOf: return v == check.a || v == check.b;
    case Test::None: break;
  }
  return true;
}

// How many body bytes a copy-out reads from its first position on.
std::size_t width(Out kind) {
  switch (kind) {
    case Out::U8: return 1;
    case Out::U16: return 2;
    case Out::U32: return 4;
    case Out::Status: return 14;
    case Out::Block: return 16;
    case Out::BlockHex: return 16;
    case Out::None: break;
  }
  return 0;
}

// The shortest response body that carries everything the command copies.
std::size_t body_needed(const Command& command) {
  std::size_t needed = 0;
  for (const Copy& copy : command.copies) {
    if (copy.kind == Out::None) break;
    const std::size_t end = copy.pos + width(copy.kind);
    if (end > needed) needed = end;
  }
  return needed;
}

void copy_out(const Copy& copy, const std::uint8_t* body, void* out) {
  switch (copy.kind) {
    case Out::U8: *static_cast<unsigned char*>(out) = body[copy.pos]; break;
    case Out::U16: {
      const auto v = static_cast<unsigned short>(get_le(body + copy.pos, 2));
      std::memcpy(out, &v, sizeof v);
      break;
    }
    case Out::U32: {
      const std::uint32_t v = get_le(body + copy.pos, 4);
      std::memcpy(out, &v, sizeof v);
      break;
    }
    case Out::Status: std::memcpy(out, body + copy.pos, 14); break;
    case Out::Block: std::memcpy(out, body + copy.pos, 16); break;
    case Out::BlockHex: hex::bytes_to_hex(body + copy.pos, 16, static_cast<char*>(out)); break;
    case Out::None: break;
  }
}

// The key A and key B bytes of a sector trailer: 0-5 and 10-15.
constexpr std::uint32_t kTrailerKeys = 0x3F | 0x3F << 10;
constexpr std::size_t kRequestData = 3;  // frame position of data byte 0

// What a trace shows as key bytes, gathered field by field as the request
// is built, and then from the copies when the block is a trailer.
class SecretBytes {
 public:
  void field(In kind, const Arg& arg, std::size_t data_at) {
    const std::size_t at = kRequestData + data_at;
    switch (kind) {
      case In::Key:
      case In::KeyHex: secret_.request |= std::uint32_t{0x3F} << at; break;
      case In::BlockNo: trailer_ = (arg.value & 0xFF) % 4 == 3; break;
      case In::Block:
      case In::BlockHex: block_at_ = at; break;
      default: break;
    }
  }

  trace::Secret finish(const Command& command) {
    if (!trailer_) return secret_;
    if (block_at_ != 0) secret_.request |= kTrailerKeys << block_at_;
    for (const Copy& copy : command.copies) {
      if (copy.kind == Out::None) break;
      if (copy.kind == Out::Block || copy.kind == Out::BlockHex) {
        secret_.body |= std::uint64_t{kTrailerKeys} << copy.pos;
      }
    }
    return secret_;
  }

 private:
  trace::Secret secret_;
  bool trailer_ = false;
  std::size_t block_at_ = 0;  // frame position of the block's data; 0: none
};

}  // namespace

int execute(int handle, const Command& command, std::initializer_list<Arg> args) {
  const Arg* a = args.begin();

  bool args_ok = true;
  for (const Check& check : command.checks) {
    if (check.test == Test::None) break;
    if (!passes(check, a[check.arg])) {
      args_ok = false;
      break;
    }
  }

  // Key bytes are only looked for when a trace would show them.
  const bool tracing = trace::on();
  SecretBytes secret;
  std::uint8_t data[frame::kMaxData];
  std::size_t n = 0;
  std::size_t next = 0;  // the next argument; the outputs follow the fields'
  for (In field : command.fields) {
    if (field == In::None) break;
    if (args_ok) {
      if (tracing) secret.field(field, a[next], n);
      n += encode(field, a[next], data + n);
    }
    ++next;
  }

  frame::Body body;
  const int result =
      frame::run_command(handle, command.code, data, n, args_ok, command.options, body,
                         body_needed(command), tracing ? secret.finish(command) : trace::Secret{});
  if (result != RF_OK) return result;
  for (const Copy& copy : command.copies) {
    if (copy.kind == Out::None) break;
    copy_out(copy, body.bytes, a[next++].out);
  }
  return RF_OK;
}

}  // namespace velkar::cmd
