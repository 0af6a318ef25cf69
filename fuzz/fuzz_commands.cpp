// Arbitrary reader bytes through the scripted port into every exported
// function, chosen by the input. Input layout:
//   byte 0        which function (index into kCalls, modulo its size)
//   bytes 1..64   the function's arguments, taken in order (zeros past the end)
//   the rest      the reader's answers: one chunk per request written, each a
//                 length byte and that many bytes; the first chunk is also
//                 in the receive queue before the call (what GetSN takes in)
// Inputs and outputs live in exactly sized heap blocks so AddressSanitizer
// sees any access beyond the stated widths. Checked on every call: the
// result is one of the result codes (or the handle); RF_OK only for a reply
// that holds a frame with a matching check byte and status 0; outputs are
// untouched unless the result is RF_OK; and the virtual time spent stays
// within the bound of the exchanges made.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "api/velkar.h"
#include "fuzz/frame_model.h"
#include "port/port.h"
#include "tests/support/scripted_port.h"

namespace {

using velkar::testing::Bytes;
using velkar::testing::Event;
using velkar::testing::ScriptedPort;

constexpr std::size_t kArgBytes = 64;

class Args {
 public:
  explicit Args(const std::uint8_t* p) : p_(p) {}
  std::uint8_t u8() { return pos_ < kArgBytes ? p_[pos_++] : 0; }
  unsigned short u16() { return static_cast<unsigned short>(u8() | u8() << 8); }
  unsigned u32() { return u16() | static_cast<unsigned>(u16()) << 16; }
  int i32() { return static_cast<int>(u32()); }

 private:
  const std::uint8_t* p_;
  std::size_t pos_ = 0;
};

// An input buffer of exactly `n` bytes taken from the arguments.
class In {
 public:
  In(Args& a, std::size_t n) : bytes_(new std::uint8_t[n == 0 ? 1 : n]) {
    for (std::size_t i = 0; i < n; ++i) bytes_[i] = a.u8();
  }
  const unsigned char* bytes() const { return bytes_.get(); }
  const char* text() const { return reinterpret_cast<const char*>(bytes_.get()); }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
};

// An output of exactly `n` bytes, filled with a pattern that must survive
// every result other than RF_OK.
class Out {
 public:
  explicit Out(std::size_t n) : n_(n), bytes_(new std::uint8_t[n]) {
    for (std::size_t i = 0; i < n; ++i) bytes_[i] = static_cast<std::uint8_t>(0xC3 ^ i);
  }
  bool untouched() const {
    for (std::size_t i = 0; i < n_; ++i)
      if (bytes_[i] != static_cast<std::uint8_t>(0xC3 ^ i)) return false;
    return true;
  }
  unsigned char* bytes() { return bytes_.get(); }
  char* text() { return reinterpret_cast<char*>(bytes_.get()); }
  template <typename T>
  T* as() {
    return reinterpret_cast<T*>(bytes_.get());
  }

 private:
  std::size_t n_;
  std::unique_ptr<std::uint8_t[]> bytes_;
};

struct Outs {
  Out a, b, c;
  Outs(std::size_t na, std::size_t nb = 1, std::size_t nc = 1) : a(na), b(nb), c(nc) {}
  bool untouched() const { return a.untouched() && b.untouched() && c.untouched(); }
};

struct Call {
  int (*run)(int handle, Args& a, Outs*& outs);
  unsigned kind;
};

enum : unsigned {
  kCommand = 0,       // one exchange; outputs only on RF_OK
  kConnects = 1,      // rf_open / rf_init forms: the result is a handle
  kAlwaysWrites = 2,  // rf_lib_ver, rf_CalPWD: no port, outputs always
  kUnasked = 4,       // GetSN: takes in what is queued, without a status test
};

// Each entry allocates its outputs, so `outs` owns them after the call.
#define OUTS(...) (outs = new Outs(__VA_ARGS__))

const Call kCalls[] = {
    {[](int, Args& a, Outs*& outs) {
       OUTS(1);
       return rf_init(0, a.u8() & 1 ? 19200 : 9600);
     },
     kConnects},
    {[](int, Args& a, Outs*& outs) {
       OUTS(1);
       return rf_init_device(ScriptedPort::kDevice, a.i32());
     },
     kConnects},
    {[](int, Args& a, Outs*& outs) {
       OUTS(1);
       return rf_open(0, a.i32());
     },
     kConnects},
    {[](int, Args& a, Outs*& outs) {
       OUTS(1);
       return rf_open_device(ScriptedPort::kDevice, a.i32());
     },
     kConnects},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(1);
       const auto m = a.u8();
       return rf_config(h, m, a.u8());
     },
     kCommand},
    {[](int h, Args&, Outs*& outs) {
       OUTS(14);
       return rf_get_status(h, outs->a.bytes());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(1);
       return rf_beep(h, a.u16());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(1);
       return rf_beep1(h, a.u16());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(1);
       const std::uint8_t len = a.u8() % 40;  // the argument area holds the text
       const In msg(a, len);
       return rf_dispmsg(h, len, msg.text());
     },
     kCommand},
    {[](int h, Args&, Outs*& outs) {
       OUTS(4);
       return GetSN(h, outs->a.as<unsigned>());
     },
     kUnasked},
    {[](int, Args&, Outs*& outs) {
       OUTS(16);
       return rf_lib_ver(outs->a.text());
     },
     kAlwaysWrites},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(4);
       return rf_card(h, a.u8(), outs->a.as<unsigned>());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(2);
       return rf_request(h, a.u8(), outs->a.as<unsigned short>());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(4);
       return rf_anticoll(h, a.u8(), outs->a.as<unsigned>());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(1);
       return rf_select(h, a.u32(), outs->a.bytes());
     },
     kCommand},
    {[](int h, Args&, Outs*& outs) {
       OUTS(1);
       return rf_halt(h);
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(1);
       const auto m = a.u8();
       const auto s = a.u8();
       const In key(a, 6);
       return rf_load_key(h, m, s, key.bytes());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(1);
       const auto m = a.u8();
       const auto s = a.u8();
       const In key(a, 12);
       return rf_load_key_hex(h, m, s, key.text());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(1);
       const auto m = a.u8();
       return rf_authentication(h, m, a.u8());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(1);
       const auto x = a.u8();
       const auto y = a.u8();
       return rf_authentication_2(h, x, y, a.u8());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(1);
       const auto s = a.u8();
       const In k1(a, 6);
       const auto a0 = a.u8(), a1 = a.u8(), a2 = a.u8(), a3 = a.u8(), r = a.u8();
       const In k2(a, 6);
       return rf_changeb3(h, s, k1.bytes(), a0, a1, a2, a3, r, k2.bytes());
     },
     kCommand},
    {[](int, Args& a, Outs*& outs) {
       OUTS(6);
       rf_CalPWD(a.i32(), outs->a.bytes());
       return RF_OK;
     },
     kAlwaysWrites},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(16);
       return rf_read(h, a.u8(), outs->a.bytes());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(32);
       return rf_read_hex(h, a.u8(), outs->a.text());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(1);
       const auto b = a.u8();
       const In d(a, 16);
       return rf_write(h, b, d.bytes());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(1);
       const auto b = a.u8();
       const In d(a, 32);
       return rf_write_hex(h, b, d.text());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(1);
       const auto s = a.u32();
       const auto m = a.u8();
       const auto b = a.u8();
       const In d(a, 16);
       return rf_check_write(h, s, m, b, d.bytes());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(1);
       const auto s = a.u32();
       const auto m = a.u8();
       const auto b = a.u8();
       const In d(a, 32);
       return rf_check_writehex(h, s, m, b, d.text());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(1);
       const auto b = a.u8();
       return rf_initval(h, b, a.i32());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(1);
       const auto b = a.u8();
       return rf_increment(h, b, a.i32());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(1);
       const auto b = a.u8();
       return rf_decrement(h, b, a.i32());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(4);
       return rf_readval(h, a.u8(), outs->a.as<int>());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(1);
       return rf_restore(h, a.u8());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(1);
       return rf_transfer(h, a.u8());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(1);
       const auto m = a.u8();
       const auto s = a.u32();
       const auto m2 = a.u8();
       return rf_HL_authentication(h, m, s, m2, a.u8());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(16, 4);
       const auto m = a.u8();
       const auto b = a.u8();
       return rf_HL_read(h, m, b, a.u32(), outs->a.bytes(), outs->b.as<unsigned>());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(32, 4);
       const auto m = a.u8();
       const auto b = a.u8();
       return rf_HL_readhex(h, m, b, a.u32(), outs->a.text(), outs->b.as<unsigned>());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(1);
       const auto m = a.u8();
       const auto b = a.u8();
       const auto s = a.u32();
       const In d(a, 16);
       return rf_HL_write(h, m, b, s, d.bytes());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(1);
       const auto m = a.u8();
       const auto b = a.u8();
       const auto s = a.u32();
       const In d(a, 32);
       return rf_HL_writehex(h, m, b, s, d.text());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(1);
       const auto m = a.u8();
       const auto b = a.u8();
       const auto s = a.u32();
       const In v(a, 4);
       return rf_HL_initval(h, m, b, s, reinterpret_cast<const int*>(v.bytes()));
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(4, 4);
       const auto m = a.u8();
       const auto b = a.u8();
       const auto s = a.u32();
       return rf_HL_increment(h, m, b, s, a.i32(), outs->a.as<unsigned>(), outs->b.as<int>());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(4, 4);
       const auto m = a.u8();
       const auto b = a.u8();
       const auto s = a.u32();
       return rf_HL_decrement(h, m, b, s, a.i32(), outs->a.as<unsigned>(), outs->b.as<int>());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(1);
       return rf_initval_ml(h, a.u16());
     },
     kCommand},
    {[](int h, Args&, Outs*& outs) {
       OUTS(2);
       return rf_readval_ml(h, outs->a.as<unsigned short>());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(1);
       const auto b = a.u8();
       return rf_decrement_transfer(h, b, a.u16());
     },
     kCommand},
    {[](int h, Args& a, Outs*& outs) {
       OUTS(4);
       const auto m = a.u8();
       const auto s = a.u32();
       const In k1(a, 12);
       const auto x = a.u8();
       const auto y = a.u8();
       const In k2(a, 12);
       return rf_change_ml(h, m, s, k1.text(), x, y, k2.text(), outs->a.as<unsigned>());
     },
     kCommand},
};

bool is_result_code(int r) {
  switch (r) {
    case RF_OK:
    case RF_FAIL:
    case RF_WRITE_ERROR:
    case RF_READ_ERROR:
    case RF_OPEN_ERROR:
    case RF_NO_RESPONSE:
    case RF_PARAM_ERROR: return true;
    default: return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Call& call = kCalls[data[0] % (sizeof kCalls / sizeof kCalls[0])];
  std::uint8_t arg_area[kArgBytes] = {};
  const std::size_t arg_n = size - 1 < kArgBytes ? size - 1 : kArgBytes;
  std::memcpy(arg_area, data + 1, arg_n);

  // The reader's answers, one chunk per complete request.
  std::vector<Bytes> chunks;
  for (std::size_t pos = 1 + kArgBytes; pos < size;) {
    const std::size_t len = data[pos++];
    const std::size_t take = len < size - pos ? len : size - pos;
    chunks.emplace_back(data + pos, data + pos + take);
    pos += take;
  }

  ScriptedPort port(0);
  int handle = ScriptedPort::kHandle;
  if (call.kind != kConnects) {
    handle = port.open();
    REQUIRE(handle == ScriptedPort::kHandle);
  }
  std::size_t requests = 0;
  port.respond_with([&](const Bytes&, int) {
    const std::size_t i = requests++;
    return i < chunks.size() ? chunks[i] : Bytes{};
  });
  if (!chunks.empty()) port.preload(chunks[0]);
  port.clear_log();

  Args args(arg_area);
  Outs* outs = nullptr;
  const int result = call.run(handle, args, outs);
  std::unique_ptr<Outs> owned(outs);

  if (call.kind == kConnects) {
    REQUIRE(result == ScriptedPort::kHandle || result == RF_OPEN_ERROR);
    REQUIRE(port.is_open() == (result == ScriptedPort::kHandle));
  } else if (call.kind != kAlwaysWrites) {
    REQUIRE(is_result_code(result) && result != RF_OPEN_ERROR);
    if (result != RF_OK) REQUIRE(owned->untouched());
    if (result == RF_OK) {
      // The frame the call took in: the queued bytes for GetSN, otherwise
      // the answer to its one request.
      REQUIRE((call.kind == kUnasked) ? requests == 0 : requests == 1);
      const velkar::fuzz::Expected e = velkar::fuzz::model(chunks.empty() ? Bytes{} : chunks[0], 0);
      REQUIRE((call.kind == kUnasked) ? e.check_ok : e.ok);
    }
    REQUIRE(port.is_open());
  }

  // Time: per exchange at most the pre-send pause, five reads for the start
  // byte, the length byte, 40 body reads and the failure pause; plus the
  // fixed pauses of a connection start.
  const std::int64_t per_exchange = 10 + (5 + 1 + 40) * velkar::port::kReadTimeoutMs + 1000;
  const std::int64_t exchanges = static_cast<std::int64_t>(requests) + 1;
  REQUIRE(port.now_ms() <= exchanges * per_exchange + (call.kind == kConnects ? 550 : 0));

  if (port.is_open()) rf_exit(ScriptedPort::kHandle);
  return 0;
}
