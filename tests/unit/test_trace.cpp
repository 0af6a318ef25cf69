// The frame trace over the scripted port: every frame of a session reported
// once, in order, with the exact bytes; key bytes masked unless asked for;
// noise, cut-short and missing responses, lost request bytes; rf_init's
// probes, switch and confirmations; rf_set_trace's refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/velkar.h"
#include "tests/support/scripted_port.h"

namespace {

using namespace velkar::testing;

struct Traced {
  int direction;
  int handle;
  Bytes bytes;
  rf_time_ns time_ns;
};

// A hook that records every frame, and the trace installed for one test.
struct Capture {
  std::vector<Traced> frames;
  std::function<void()> inside;  // run from inside the hook, once, at a response
  int inside_result = 0;

  static void VELKAR_CALL hook(void* context, int direction, int handle, const unsigned char* bytes,
                               int length, rf_time_ns time_ns) {
    auto* self = static_cast<Capture*>(context);
    self->frames.push_back({direction, handle, Bytes(bytes, bytes + length), time_ns});
    if (self->inside && direction == RF_TRACE_RECEIVED) {
      auto f = std::move(self->inside);
      self->inside = nullptr;
      f();
    }
  }
};

class TraceOn {
 public:
  TraceOn(Capture& capture, int flags) {
    EXPECT_EQ(rf_set_trace(&Capture::hook, &capture, flags), RF_OK);
  }
  ~TraceOn() { EXPECT_EQ(rf_set_trace(nullptr, nullptr, 0), RF_OK); }
  TraceOn(const TraceOn&) = delete;
  TraceOn& operator=(const TraceOn&) = delete;
};

Bytes request(std::uint8_t code, const Bytes& data) {
  Bytes f{0xA7, static_cast<std::uint8_t>(data.size() + 1), code};
  f.insert(f.end(), data.begin(), data.end());
  std::uint8_t x = 0;
  for (std::uint8_t b : f) x = static_cast<std::uint8_t>(x ^ b);
  f.push_back(x);
  return f;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Frame positions `from`.. of a 16-byte block: its key A and key B bytes.
std::vector<std::size_t> trailer_keys(std::size_t from) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i < 6 || i >= 10) at.push_back(from + i);
  }
  return at;
}

std::vector<std::size_t> key_at(std::size_t from) {
  return {from, from + 1, from + 2, from + 3, from + 4, from + 5};
}

std::vector<std::size_t> both(std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes zeroed(Bytes frame, const std::vector<std::size_t>& at) {
  for (std::size_t i : at) frame.at(i) = 0x00;
  return frame;
}

// A frame as a masked trace shows it: its key bytes, and then its check
// byte (the last: the XOR of all the others), as 0x00.
Bytes masked(const Bytes& frame, const std::vector<std::size_t>& keys) {
  if (keys.empty()) return frame;
  return zeroed(frame, both(keys, {frame.size() - 1}));
}

// The keys of one card session, in every form the calls take them.
struct Keys {
  Bytes key;
  std::string key_text;
  Bytes trailer;  // a sector trailer: key A, access bytes, key B
  std::string trailer_text;
};

Keys keys_from(std::uint8_t a, std::uint8_t b) {
  Keys k;
  char text[8];
  for (int i = 0; i < 6; ++i) k.key.push_back(static_cast<std::uint8_t>(a + i));
  for (std::uint8_t x : k.key) {
    std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(x));
    k.key_text += text;
  }
  k.trailer = k.key + bytes("FF 07 80 69");
  for (int i = 0; i < 6; ++i) k.trailer.push_back(static_cast<std::uint8_t>(b + i));
  for (std::uint8_t x : k.trailer) {
    std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(x));
    k.trailer_text += text;
  }
  return k;
}

const Keys kKeys = keys_from(0xA0, 0xD0);
const Bytes kKey = kKeys.key;
const Bytes kTrailer = kKeys.trailer;
const Bytes kData = bytes("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
const Bytes kSerial = bytes("44 33 22 11");
constexpr unsigned kSerialValue = 0x11223344;

// One command of a card session: the call, the request it must write, the
// reply it is given, and which frame positions of each hold key bytes.
struct Step {
  const char* name;
  std::function<int(int)> call;
  Bytes request;
  Bytes reply;
  std::vector<std::size_t> request_keys;
  std::vector<std::size_t> reply_keys;
};

std::vector<Step> card_session(const Keys& k = kKeys) {
  static unsigned char block[16];
  static char text[33];
  static unsigned int serial = 0;
  static int value = 0;
  static const int hundred = 100;
  // The calls keep the keys they are given for as long as the steps live.
  static Keys held;
  held = k;
  const Keys& h = held;
  // The second key of a command that takes two.
  static Keys second;
  second = keys_from(static_cast<std::uint8_t>(k.key[0] + 0x10), 0);
  const Bytes key2 = second.key;
  // The response payload starts at frame position 4.
  return {
      {"card",
       [](int d) { return rf_card(d, 1, &serial); },
       request(0x01, {0x01}),
       ok_response(kSerial),
       {},
       {}},
      {"load_key",
       [&h](int d) { return rf_load_key(d, 0, 1, h.key.data()); },
       request(0x05, bytes("00 01") + k.key),
       ok_response(),
       key_at(5),
       {}},
      {"load_key_hex",
       [](int d) { return rf_load_key_hex(d, 4, 2, second.key_text.c_str()); },
       request(0x05, bytes("04 02") + key2),
       ok_response(),
       key_at(5),
       {}},
      {"authentication",
       [](int d) { return rf_authentication(d, 0, 1); },
       request(0x09, bytes("00 01")),
       ok_response(),
       {},
       {}},
      {"read data block",
       [](int d) { return rf_read(d, 4, block); },
       request(0x07, {0x04}),
       ok_response(kData),
       {},
       {}},
      {"read trailer",
       [](int d) { return rf_read(d, 7, block); },
       request(0x07, {0x07}),
       ok_response(k.trailer),
       {},
       trailer_keys(4)},
      {"read_hex trailer",
       [](int d) { return rf_read_hex(d, 63, text); },
       request(0x07, {63}),
       ok_response(k.trailer),
       {},
       trailer_keys(4)},
      {"read trailer refused: nothing hidden",
       [](int d) { return rf_read(d, 11, block); },
       request(0x07, {11}),
       response(bytes("04 07")),
       {},
       {}},
      {"write data block",
       [](int d) { return rf_write(d, 6, kData.data()); },
       request(0x08, Bytes{0x06} + kData),
       ok_response(),
       {},
       {}},
      {"write trailer",
       [&h](int d) { return rf_write(d, 7, h.trailer.data()); },
       request(0x08, Bytes{0x07} + k.trailer),
       ok_response(),
       trailer_keys(4),
       {}},
      {"write_hex trailer",
       [&h](int d) { return rf_write_hex(d, 11, h.trailer_text.c_str()); },
       request(0x08, Bytes{11} + k.trailer),
       ok_response(),
       trailer_keys(4),
       {}},
      {"write big sector trailer",
       [&h](int d) { return rf_write(d, 143, h.trailer.data()); },
       request(0x08, Bytes{143} + k.trailer),
       ok_response(),
       trailer_keys(4),
       {}},
      {"write big sector data (the same bytes whatever the keys)",
       [](int d) { return rf_write(d, 130, kTrailer.data()); },
       request(0x08, Bytes{130} + kTrailer),
       ok_response(),
       {},
       {}},
      {"check_write trailer",
       [&h](int d) { return rf_check_write(d, kSerialValue, 0, 3, h.trailer.data()); },
       request(0x0B, kSerial + bytes("00 03") + k.trailer),
       ok_response(),
       trailer_keys(9),
       {}},
      {"check_writehex trailer",
       [&h](int d) { return rf_check_writehex(d, kSerialValue, 0, 3, h.trailer_text.c_str()); },
       request(0x0B, kSerial + bytes("00 03") + k.trailer),
       ok_response(),
       trailer_keys(9),
       {}},
      {"HL_write trailer",
       [&h](int d) { return rf_HL_write(d, 0, 15, kSerialValue, h.trailer.data()); },
       request(0x0E, bytes("00 0F") + kSerial + k.trailer),
       ok_response(),
       trailer_keys(9),
       {}},
      {"HL_writehex trailer",
       [&h](int d) { return rf_HL_writehex(d, 0, 15, kSerialValue, h.trailer_text.c_str()); },
       request(0x0E, bytes("00 0F") + kSerial + k.trailer),
       ok_response(),
       trailer_keys(9),
       {}},
      {"HL_read trailer",
       [](int d) { return rf_HL_read(d, 0, 19, kSerialValue, block, &serial); },
       request(0x0D, bytes("00 13") + kSerial),
       ok_response(kSerial + k.trailer),
       {},
       trailer_keys(8)},
      {"HL_readhex trailer",
       [](int d) { return rf_HL_readhex(d, 0, 19, kSerialValue, text, &serial); },
       request(0x0D, bytes("00 13") + kSerial),
       ok_response(kSerial + k.trailer),
       {},
       trailer_keys(8)},
      {"HL_read data block",
       [](int d) { return rf_HL_read(d, 0, 18, kSerialValue, block, &serial); },
       request(0x0D, bytes("00 12") + kSerial),
       ok_response(kSerial + kData),
       {},
       {}},
      {"HL_authentication",
       [](int d) { return rf_HL_authentication(d, 0, kSerialValue, 0, 1); },
       request(0x0C, Bytes{0x00} + kSerial + bytes("00 01")),
       ok_response(),
       {},
       {}},
      {"changeb3",
       [&h](int d) { return rf_changeb3(d, 2, h.key.data(), 0, 0, 0, 1, 0, second.key.data()); },
       request(0x0A, Bytes{0x02} + k.key + bytes("00 00 00 01 00") + key2),
       ok_response(),
       both(key_at(4), key_at(15)),
       {}},
      {"change_ml",
       [&h](int d) {
         return rf_change_ml(d, 0, kSerialValue, h.key_text.c_str(), 2, 0, second.key_text.c_str(),
                             &serial);
       },
       request(0x22, Bytes{0x00} + kSerial + k.key + bytes("02 00") + key2),
       ok_response(kSerial),
       both(key_at(8), key_at(16)),
       {}},
      {"initval",
       [](int d) { return rf_initval(d, 5, 100); },
       request(0x16, bytes("05 64 00 00 00")),
       ok_response(),
       {},
       {}},
      {"increment",
       [](int d) { return rf_increment(d, 5, 7); },
       request(0x17, bytes("05 07 00 00 00")),
       ok_response(),
       {},
       {}},
      {"transfer",
       [](int d) { return rf_transfer(d, 5); },
       request(0x1B, {0x05}),
       ok_response(),
       {},
       {}},
      {"readval",
       [](int d) { return rf_readval(d, 5, &value); },
       request(0x19, {0x05}),
       ok_response(bytes("6B 00 00 00")),
       {},
       {}},
      {"HL_initval",
       [](int d) { return rf_HL_initval(d, 0, 7, kSerialValue, &hundred); },
       request(0x1C, bytes("00 07") + kSerial + bytes("64 00 00 00")),
       ok_response(),
       {},
       {}},
  };
}

// Runs every step against a port that gives each its reply; the frames
// the trace saw.
std::vector<Traced> run_session(const std::vector<Step>& steps, int flags, Bytes* written) {
  ScriptedPort port;
  const int handle = port.open();
  for (const Step& s : steps) port.reply(s.reply);
  Capture capture;
  {
    TraceOn on(capture, flags);
    for (const Step& s : steps) {
      const int expected = s.reply.size() > 2 && s.reply[2] != 0 ? RF_READ_ERROR : RF_OK;
      EXPECT_EQ(s.call(handle), expected) << s.name;
    }
  }
  if (written != nullptr) *written = port.written();
  return capture.frames;
}

class CardSession : public ::testing::TestWithParam<int> {};

TEST_P(CardSession, EveryFrameOnceInOrderWithKeysAsAsked) {
  const int flags = GetParam();
  const std::vector<Step> steps = card_session();
  Bytes written;
  const std::vector<Traced> frames = run_session(steps, flags, &written);
  Bytes requests;
  for (const Step& s : steps) requests = requests + s.request;
  // The reader still got the real keys: only the trace masks them.
  EXPECT_EQ(written, requests);

  ASSERT_EQ(frames.size(), 2 * steps.size());
  const bool keys = (flags & RF_TRACE_KEYS) != 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const Traced& sent = frames[2 * i];
    const Traced& got = frames[2 * i + 1];
    EXPECT_EQ(sent.direction, RF_TRACE_SENT) << s.name;
    EXPECT_EQ(got.direction, RF_TRACE_RECEIVED) << s.name;
    EXPECT_EQ(sent.handle, ScriptedPort::kHandle);
    EXPECT_EQ(got.handle, ScriptedPort::kHandle);
    EXPECT_EQ(sent.bytes, keys ? s.request : masked(s.request, s.request_keys)) << s.name;
    EXPECT_EQ(got.bytes, keys ? s.reply : masked(s.reply, s.reply_keys)) << s.name;
  }
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_LE(frames[i - 1].time_ns, frames[i].time_ns);
  }
}

// Masked, the trace of a session is the same whatever the keys: no bit of
// a key, nor of the XOR of several, shows. Shown, it differs frame by frame
// where the keys are.
TEST(TraceMasking, NothingOfTheKeysShows) {
  // Keys whose XORs differ too, as the check bytes would show.
  const Keys other = keys_from(0x3D, 0x5A);
  for (int flags : {0, RF_TRACE_KEYS}) {
    const std::vector<Step> first = card_session(kKeys);
    const std::vector<Traced> a = run_session(first, flags, nullptr);
    const std::vector<Step> second = card_session(other);
    const std::vector<Traced> b = run_session(second, flags, nullptr);
    ASSERT_EQ(a.size(), 2 * first.size());
    ASSERT_EQ(b.size(), a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      const Step& s = first[i / 2];
      const bool has_keys = !(i % 2 == 0 ? s.request_keys : s.reply_keys).empty();
      if (flags == 0 || !has_keys) {
        EXPECT_EQ(a[i].bytes, b[i].bytes) << s.name << (i % 2 == 0 ? " sent" : " received");
      } else {
        EXPECT_NE(a[i].bytes, b[i].bytes) << s.name << (i % 2 == 0 ? " sent" : " received");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Flags, CardSession, ::testing::Values(0, RF_TRACE_KEYS),
                         [](const auto& p) { return p.param ? "keys" : "masked"; });

// What the line delivers in place of a clean answer, and what the trace
// must show of it.
struct LineCase {
  const char* name;
  Bytes reply;
  Bytes traced;  // the RECEIVED frame, masked
};

TEST(TraceLine, ResponsesAsTakenOffTheLine) {
  const Bytes frame = ok_response(kTrailer);
  const Bytes noise = bytes("00 55 FF");
  // A frame whose bytes did not all come: which byte is where cannot be
  // told (a byte missing in the middle moves the rest up), so its whole
  // body is hidden, access bytes and status too.
  const auto cut = [&](std::size_t n) {
    return Bytes(frame.begin(), frame.begin() + 2) + Bytes(n - 2, 0x00);
  };
  const std::vector<LineCase> cases = {
      {"nothing came", {}, {}},
      {"noise before the start byte, keys and check byte after it", noise + frame,
       noise + masked(frame, trailer_keys(4))},
      {"a stale frame after this one is left on the line", frame + ok_response(kTrailer),
       masked(frame, trailer_keys(4))},
      {"only noise: five bytes taken, the rest left", bytes("01 02 03 04 05 06 07"),
       bytes("01 02 03 04 05")},
      {"cut short in the key bytes", Bytes(frame.begin(), frame.begin() + 7), cut(7)},
      {"cut short after the access bytes", Bytes(frame.begin(), frame.begin() + 14), cut(14)},
      {"cut short before the check byte", Bytes(frame.begin(), frame.end() - 1),
       cut(frame.size() - 1)},
      {"cut short after the length byte", bytes("A7 12"), bytes("A7 12")},
      {"an answer too short for the keys: its check byte shows", response(bytes("04 07")),
       response(bytes("04 07"))},
      {"a length byte that ends in the keys: those and the check byte hidden",
       response(bytes("00 07 C0 C1 C2")), bytes("A7 05 00 07 00 00 00 00")},
      {"a length byte past the body: 40 bytes taken, no check byte",
       bytes("A7 FF") + Bytes(50, 0x5A), bytes("A7 FF") + zeroed(Bytes(40, 0x5A), trailer_keys(2))},
  };
  for (const LineCase& c : cases) {
    ScriptedPort port;
    const int handle = port.open();
    port.reply(c.reply);
    Capture capture;
    unsigned char block[16];
    {
      TraceOn on(capture, 0);
      rf_read(handle, 7, block);
    }
    ASSERT_EQ(capture.frames.size(), 2u) << c.name;
    EXPECT_EQ(capture.frames[0].bytes, request(0x07, {0x07})) << c.name;
    EXPECT_EQ(capture.frames[1].direction, RF_TRACE_RECEIVED) << c.name;
    EXPECT_EQ(capture.frames[1].bytes, c.traced) << c.name;
  }
}

// A request byte the port did not take: the trace shows what went out, and
// the key bytes after the lost one are still masked where they went.
struct LostByteCase {
  const char* name;
  std::size_t failing;  // index of the byte not written
  Bytes sent;           // the SENT frame, masked
  std::size_t frames;   // rf_card stops at a lost byte and reads nothing
};

TEST(TraceLine, RequestsAsWritten) {
  const Bytes load = request(0x05, bytes("00 01") + kKey);
  // What went out, with the key bytes where they went and the check byte
  // (the last byte written) hidden.
  const auto without = [&](std::size_t lost, const std::vector<std::size_t>& keys) {
    return masked(Bytes(load.begin(), load.begin() + static_cast<long>(lost)) +
                      Bytes(load.begin() + static_cast<long>(lost) + 1, load.end()),
                  keys);
  };
  const std::vector<LostByteCase> cases = {
      {"card stops at the lost byte", 2, bytes("A7 02"), 1},
      {"load_key skips the lost byte", 3, without(3, key_at(4)), 2},
      {"load_key loses a key byte", 6, without(6, {5, 6, 7, 8, 9}), 2},
      {"load_key loses its check byte: the last key byte is last", 11,
       zeroed(Bytes(load.begin(), load.end() - 1), key_at(5)), 2},
  };
  for (const LostByteCase& c : cases) {
    ScriptedPort port;
    const int handle = port.open();
    port.fail_write(c.failing);
    Capture capture;
    unsigned int serial = 0;
    {
      TraceOn on(capture, 0);
      if (c.frames == 1) {
        EXPECT_EQ(rf_card(handle, 1, &serial), RF_WRITE_ERROR);
      } else {
        rf_load_key(handle, 0, 1, kKey.data());
      }
    }
    ASSERT_EQ(capture.frames.size(), c.frames) << c.name;
    EXPECT_EQ(capture.frames[0].direction, RF_TRACE_SENT);
    EXPECT_EQ(capture.frames[0].bytes, c.sent) << c.name;
    if (c.frames == 2) {
      EXPECT_TRUE(capture.frames[1].bytes.empty()) << c.name;
    }
  }
}

TEST(TraceInit, ProbesSwitchAndConfirmations) {
  const Bytes probe = bytes("A7 03 13 30 30 B7");
  const Bytes answer = ok_response({0x30, 0x30});
  ScriptedPort port(3);
  int rate = 19200;  // the reader starts at 19200; the first probe goes unheard
  port.respond_with([&](const Bytes& req, int line_rate) -> Bytes {
    if (line_rate != rate) return {};
    if (req == bytes("A7 02 15 00 B0")) {
      rate = 9600;
      return {};
    }
    return req == probe ? answer : Bytes{};
  });
  Capture capture;
  int handle;
  {
    TraceOn on(capture, 0);
    handle = rf_init(3, 9600);
  }
  ASSERT_EQ(handle, ScriptedPort::kHandle);
  const std::vector<std::pair<int, Bytes>> expected = {
      {RF_TRACE_SENT, probe},
      {RF_TRACE_RECEIVED, {}},  // 9600: nobody there
      {RF_TRACE_SENT, probe},
      {RF_TRACE_RECEIVED, answer},               // 19200: found
      {RF_TRACE_SENT, bytes("A7 02 15 00 B0")},  // the switch, not answered
      {RF_TRACE_SENT, probe},
      {RF_TRACE_RECEIVED, answer},  // three confirmations
      {RF_TRACE_SENT, probe},
      {RF_TRACE_RECEIVED, answer},
      {RF_TRACE_SENT, probe},
      {RF_TRACE_RECEIVED, answer},
  };
  ASSERT_EQ(capture.frames.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(capture.frames[i].direction, expected[i].first) << i;
    EXPECT_EQ(capture.frames[i].bytes, expected[i].second) << i;
    EXPECT_EQ(capture.frames[i].handle, handle) << i;
  }
  rf_exit(handle);
}

TEST(TraceInstall, RefusesUnknownFlagsAndCallsFromAHook) {
  for (int flags : {2, 3, -1, 0x100}) {
    EXPECT_EQ(rf_set_trace(&Capture::hook, nullptr, flags), RF_PARAM_ERROR) << flags;
  }
  ScriptedPort port;
  const int handle = port.open();
  port.reply(ok_response(kSerial));
  port.reply(ok_response(kSerial));
  Capture capture;
  Capture other;
  unsigned int serial = 0;
  {
    TraceOn on(capture, 0);
    capture.inside = [&] {
      capture.inside_result = rf_set_trace(&Capture::hook, &other, 0);
      // A command run from inside the hook works and is not traced.
      rf_card(handle, 1, &serial);
    };
    EXPECT_EQ(rf_card(handle, 1, &serial), RF_OK);
  }
  EXPECT_EQ(capture.inside_result, RF_PARAM_ERROR);
  EXPECT_EQ(capture.frames.size(), 2u);
  EXPECT_TRUE(other.frames.empty());
  EXPECT_EQ(port.written(), request(0x01, {0x01}) + request(0x01, {0x01}));
}

TEST(TraceInstall, ReplacingAndRemovingMovesTheFrames) {
  ScriptedPort port;
  const int handle = port.open();
  for (int i = 0; i < 3; ++i) port.reply(ok_response(kSerial));
  Capture first;
  Capture second;
  unsigned int serial = 0;
  ASSERT_EQ(rf_set_trace(&Capture::hook, &first, 0), RF_OK);
  rf_card(handle, 1, &serial);
  ASSERT_EQ(rf_set_trace(&Capture::hook, &second, RF_TRACE_KEYS), RF_OK);
  rf_card(handle, 1, &serial);
  ASSERT_EQ(rf_set_trace(nullptr, nullptr, 0), RF_OK);
  rf_card(handle, 1, &serial);
  EXPECT_EQ(first.frames.size(), 2u);
  EXPECT_EQ(second.frames.size(), 2u);
}

}  // namespace

// The connection start's decisions, as notes among its frames, for a hook
// that asks for them; one that does not ask sees frames only (above).
TEST(TraceNotes, ConnectionStartTellsWhatItFoundAndDid) {
  const Bytes probe = bytes("A7 03 13 30 30 B7");
  const Bytes answer = ok_response({0x30, 0x30});
  struct Case {
    const char* name;
    int reader_rate;    // where the reader listens; 0: nobody there
    int wanted;         // rf_init's rate
    int confirmations;  // probes after the switch that get an answer
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {"found at 9600",
       9600,
       9600,
       3,
       {"rate found at 9600", "switch to 9600", "switch confirmed at 9600"}},
      {"retried at 19200",
       19200,
       19200,
       3,
       {"no answer at 9600; retry at 19200", "rate found at 19200", "switch to 19200",
        "switch confirmed at 19200"}},
      {"nobody", 0, 9600, 0, {"no answer at 9600; retry at 19200", "no answer at 19200"}},
      {"lost after the switch",
       9600,
       19200,
       1,
       {"rate found at 9600", "switch to 19200", "switch not confirmed: probe 2 of 3 failed"}},
  };
  for (const Case& c : cases) {
    ScriptedPort port(3);
    int rate = c.reader_rate;
    int answered_after_switch = 0;
    bool switched = false;
    port.respond_with([&](const Bytes& req, int line_rate) -> Bytes {
      if (rate == 0 || line_rate != rate) return {};
      if (req[2] == 0x15) {
        switched = true;
        rate = c.wanted;
        return {};
      }
      if (req != probe) return {};
      if (switched && answered_after_switch++ >= c.confirmations) return {};
      return answer;
    });
    Capture capture;
    int handle;
    {
      TraceOn on(capture, RF_TRACE_NOTES);
      handle = rf_init(3, c.wanted);
    }
    std::vector<std::string> notes;
    std::size_t frames = 0;
    for (const Traced& t : capture.frames) {
      if (t.direction != RF_TRACE_NOTE) {
        ++frames;
        continue;
      }
      notes.emplace_back(t.bytes.begin(), t.bytes.end());
      EXPECT_EQ(t.handle, ScriptedPort::kHandle) << c.name;
    }
    EXPECT_EQ(notes, c.notes) << c.name;
    EXPECT_GT(frames, 0u) << c.name;
    EXPECT_EQ(handle >= 0, c.confirmations == 3) << c.name;
    if (handle >= 0) rf_exit(handle);
  }
}

// A note comes after what it tells of: the rate found follows the answer
// to the probe, the switch precedes the switch frame.
TEST(TraceNotes, NotesStandWhereTheirDecisionWasTaken) {
  const Bytes probe = bytes("A7 03 13 30 30 B7");
  const Bytes answer = ok_response({0x30, 0x30});
  ScriptedPort port(3);
  port.respond_with(
      [&](const Bytes& req, int) -> Bytes { return req == probe ? answer : Bytes{}; });
  Capture capture;
  int handle;
  {
    TraceOn on(capture, RF_TRACE_NOTES | RF_TRACE_KEYS);
    handle = rf_init(3, 9600);
  }
  ASSERT_EQ(handle, ScriptedPort::kHandle);
  ASSERT_GE(capture.frames.size(), 5u);
  EXPECT_EQ(capture.frames[0].direction, RF_TRACE_SENT);
  EXPECT_EQ(capture.frames[1].direction, RF_TRACE_RECEIVED);
  EXPECT_EQ(capture.frames[2].direction, RF_TRACE_NOTE);
  EXPECT_EQ(capture.frames[3].direction, RF_TRACE_NOTE);
  EXPECT_EQ(std::string(capture.frames[3].bytes.begin(), capture.frames[3].bytes.end()),
            "switch to 9600");
  EXPECT_EQ(capture.frames[4].direction, RF_TRACE_SENT);
  EXPECT_EQ(capture.frames[4].bytes, bytes("A7 02 15 00 B0"));
  EXPECT_EQ(capture.frames.back().direction, RF_TRACE_NOTE);
  rf_exit(handle);
}
