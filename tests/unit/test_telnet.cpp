// The Telnet codec of the network port: what goes out escaped, and how the
// server's stream is taken apart into data, answers to its negotiation and
// its answers to port commands.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "port/telnet.h"

namespace {

namespace t = velkar::telnet;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t IAC = t::kIac, WILL = t::kWill, WONT = t::kWont, DO = t::kDo,
                       DONT = t::kDont, SB = t::kSb, SE = t::kSe, COM = t::kComPort;
// Echo and terminal type stand for options this client refuses. The other three are commands of
// two bytes, IAC and the command, with no option byte after them.
constexpr std::uint8_t kEcho = 1, kTerminalType = 24, kNop = 241, kDataMark = 242, kGoAhead = 249;
// The server answers a port command under the command's number plus an offset: 12 + 100 for the
// purge, 1 + 100 for the rate.
constexpr std::uint8_t kPurgeAnswer = t::kPurgeData + t::kServerOffset;   // 112
constexpr std::uint8_t kRateAnswer = t::kSetBaudrate + t::kServerOffset;  // 101

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The parentheses matter: Bytes{n, b} would be a list of two bytes instead of n copies of b.
Bytes repeat(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

std::string hex(const Bytes& b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (std::uint8_t x : b) {
    if (!s.empty()) s += ' ';
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

Bytes escaped(const Bytes& in) {
  // Doubling every byte is the worst case. The one byte more keeps the buffer non-empty when `in`
  // is empty.
  Bytes out(2 * in.size() + 1);
  out.resize(t::escape(in.data(), in.size(), out.data()));
  return out;
}

struct Scanned {
  t::Scan scan;
  Bytes data;
  Bytes reply;
};

Scanned scan(const Bytes& in) {
  Scanned r;
  // Scanning only removes bytes, so the data never outgrows the input; the spare byte again covers
  // empty input. The buffer is then trimmed to the count that scan reports.
  r.data.resize(in.size() + 1);
  r.scan = t::scan(in.data(), in.size(), r.data.data());
  r.data.resize(r.scan.data);
  r.reply.assign(r.scan.reply, r.scan.reply + r.scan.reply_len);
  return r;
}

TEST(Telnet, EscapeDoublesEveryIacAndNothingElse) {
  const struct {
    Bytes in, out;
  } cases[] = {
      {{}, {}},
      {{0x00, 0x41, 0xFE}, {0x00, 0x41, 0xFE}},
      {{0xFF}, {0xFF, 0xFF}},
      {repeat(6, 0xFF), repeat(12, 0xFF)},  // the transport key
      {{0xA7, 0xFF, 0x00, 0xFF}, {0xA7, 0xFF, 0xFF, 0x00, 0xFF, 0xFF}},
      {{0xFF, 0xF0, 0xFA}, {0xFF, 0xFF, 0xF0, 0xFA}},  // IAC SE / SB look-alikes stay data
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << hex(c.in);
}

// A send that stops part way through escaped data: the bytes counted as
// written are source bytes that went out whole, never wire bytes.
TEST(Telnet, ASendCutShortCountsSourceBytesThatWentOutWhole) {
  const Bytes data = {0x41, 0xFF, 0x42, 0xFF, 0xFF, 0x43};  // wire: 41 FF FF 42 FF FF FF FF 43
  // Two wire bytes sent are 41 and the first half of FF FF, so the count stays at 1 until the
  // third goes out. A caller that resumes from this count repeats no finished byte and skips no
  // unfinished one.
  const std::size_t expected[] = {0, 1, 1, 2, 3, 3, 4, 4, 5, 6};  // for 0 to 9 wire bytes sent
  // Nine wire bytes give ten possible stopping points, from 0 to 9. A table of another length
  // would no longer line up with the loop.
  ASSERT_EQ(escaped(data).size() + 1, std::size(expected));
  for (std::size_t sent = 0; sent < std::size(expected); ++sent) {
    EXPECT_EQ(t::source_bytes(data.data(), data.size(), sent), expected[sent]) << sent << " sent";
  }
  // More bytes sent than the data needs on the wire: the count stops at the data's size.
  EXPECT_EQ(t::source_bytes(data.data(), data.size(), 100), data.size());
  const Bytes key = repeat(6, 0xFF);
  EXPECT_EQ(t::source_bytes(key.data(), key.size(), 11), 5u) << "half of the last 0xFF is none";
}

TEST(Telnet, PortCommandEscapesItsValue) {
  // The rate travels as four bytes, highest first: 00 00 25 80 is 9600. In the second row both FF
  // bytes are doubled, or the server would take the first as the start of a Telnet command and
  // lose the end of the value.
  const struct {
    std::uint8_t command;
    Bytes value, out;
  } cases[] = {
      {t::kSetBaudrate,
       {0x00, 0x00, 0x25, 0x80},
       {IAC, SB, COM, 1, 0x00, 0x00, 0x25, 0x80, IAC, SE}},
      {t::kSetBaudrate,
       {0x00, 0x00, 0xFF, 0xFF},
       {IAC, SB, COM, 1, 0x00, 0x00, IAC, IAC, IAC, IAC, IAC, SE}},
      {t::kPurgeData, {t::kPurgeBoth}, {IAC, SB, COM, 12, 3, IAC, SE}},
  };
  for (const auto& c : cases) {
    // Four bytes of header (IAC SB COM and the command), the value at twice its length, and two
    // bytes for IAC SE.
    Bytes out(4 + 2 * c.value.size() + 2);
    out.resize(t::port_command(c.command, c.value.data(), c.value.size(), out.data()));
    EXPECT_EQ(out, c.out) << int(c.command) << ": " << hex(c.value);
  }
}

TEST(Telnet, GreetingOffersTheComPortOption) {
  Bytes g(16);
  g.resize(t::greeting(g.data()));
  // The greeting is made of three-byte offers and requests, so its order and the other options may
  // change freely as long as WILL COM is among them.
  ASSERT_EQ(g.size() % 3, 0u) << hex(g);
  bool will_com = false;
  for (std::size_t i = 0; i < g.size(); i += 3) {
    EXPECT_EQ(g[i], IAC) << hex(g);
    EXPECT_TRUE(g[i + 1] == WILL || g[i + 1] == DO) << hex(g);
    will_com = will_com || (g[i + 1] == WILL && g[i + 2] == COM);
  }
  EXPECT_TRUE(will_com) << hex(g);
}

struct ScanCase {
  const char* what;
  Bytes in;
  Bytes data;
  std::size_t consumed;  // == in.size() unless the input ends inside a sequence
  Bytes reply;
  bool on = false, off = false, purged = false;
};

TEST(Telnet, ScanTakesTheStreamApart) {
  // Stands for "the whole input" in the table, so that a row need not repeat its own length; it is
  // resolved in the loop below.
  const std::size_t all = static_cast<std::size_t>(-1);
  const Bytes purge_answer{IAC, SB, COM, kPurgeAnswer, 3, IAC, SE};
  const Bytes rate_answer{IAC, SB, COM, kRateAnswer, 0x00, 0x00, 0x25, 0x80, IAC, SE};
  // What ser2net sends to a client while the port is held by another: its
  // negotiation, then a text, then it closes.
  const Bytes busy_port = cat({{IAC,   WILL, 3,  IAC, DO,  3,    IAC, WILL, kEcho, IAC, DONT,
                                kEcho, IAC,  DO, 0,   IAC, WILL, 0,   IAC,  DO,    COM},
                               Bytes{'i', 'n', ' ', 'u', 's', 'e', '\r', '\n'}});
  // DO is refused with WONT and WILL with DONT; DONT and WONT get no answer, and neither do
  // options 0 and 3, which are ours, as answering those could go round in circles. In the
  // held-port row this leaves one reply, DONT to the server's WILL echo. Inside SB an IAC IAC pair
  // is one payload byte, so an SE right after it ends nothing. An input that stops inside a
  // sequence is consumed up to where that sequence starts.
  const ScanCase cases[] = {
      {"data", {0xA7, 0x02, 0x00, 0x13}, {0xA7, 0x02, 0x00, 0x13}, all, {}},
      {"IAC IAC", {0xA7, IAC, IAC, 0x01}, {0xA7, 0xFF, 0x01}, all, {}},
      {"six escaped 0xFF", repeat(12, IAC), repeat(6, 0xFF), all, {}},
      {"foreign DO refused", {IAC, DO, kEcho}, {}, all, {IAC, WONT, kEcho}},
      {"foreign WILL refused", {IAC, WILL, kTerminalType}, {}, all, {IAC, DONT, kTerminalType}},
      {"foreign DONT, WONT need no answer", {IAC, DONT, kEcho, IAC, WONT, kEcho}, {}, all, {}},
      {"several refusals in order",
       {IAC, DO, kEcho, 0x41, IAC, WILL, 5, IAC, DO, kTerminalType},
       {0x41},
       all,
       {IAC, WONT, kEcho, IAC, DONT, 5, IAC, WONT, kTerminalType}},
      {"ours never answered again",
       {IAC, DO, 0, IAC, WILL, 0, IAC, DO, 3, IAC, WILL, 3, IAC, DONT, 3, IAC, WONT, 0},
       {},
       all,
       {}},
      {"DO COM-PORT", {IAC, DO, COM}, {}, all, {}, true},
      {"DONT COM-PORT", {IAC, DONT, COM}, {}, all, {}, false, true},
      {"ser2net's greeting to a held port",
       busy_port,
       Bytes{'i', 'n', ' ', 'u', 's', 'e', '\r', '\n'},
       all,
       {IAC, DONT, kEcho},
       true},
      {"purge confirmed", purge_answer, {}, all, {}, false, false, true},
      {"purge confirmed between data",
       cat({{0x01}, purge_answer, {0x02}}),
       {0x01, 0x02},
       all,
       {},
       false,
       false,
       true},
      {"rate answer is no purge", cat({rate_answer, {0x07}}), {0x07}, all, {}},
      {"purge answer of another option", {IAC, SB, 1, kPurgeAnswer, 3, IAC, SE}, {}, all, {}},
      {"IAC IAC in SB is not its end",
       {IAC, SB, COM, kRateAnswer, 0x00, IAC, IAC, SE, 0x80, IAC, SE, 0x05},
       {0x05},
       all,
       {}},
      {"IAC IAC then IAC SE in SB",
       {IAC, SB, COM, kPurgeAnswer, IAC, IAC, IAC, SE, 0x09},
       {0x09},
       all,
       {},
       false,
       false,
       true},
      {"long SB within bounds",
       cat({{IAC, SB, COM, 99}, repeat(40, 0x55), {IAC, SE, 0x06}}),
       {0x06},
       all,
       {}},
      {"two-byte commands dropped",
       {IAC, kNop, 0x01, IAC, kGoAhead, IAC, kDataMark, IAC, SE, 0x02},
       {0x01, 0x02},
       all,
       {}},
      {"IAC before a non-command byte",
       {IAC, 0x41, 0x42, IAC, 0x00, IAC, 0xA7},
       {0x41, 0x42, 0x00, 0xA7},
       all,
       {}},
      {"IAC at the end", {0x01, IAC}, {0x01}, 1, {}},
      {"IAC WILL at the end", {0x01, 0x02, IAC, WILL}, {0x01, 0x02}, 2, {}},
      {"IAC SB without SE", {0x03, IAC, SB, COM, kPurgeAnswer, 3}, {0x03}, 1, {}},
      {"IAC SB ending in IAC", {IAC, SB, COM, kPurgeAnswer, 3, IAC}, {}, 0, {}},
      {"answer before a cut sequence still given",
       {IAC, DO, kEcho, IAC, DO},
       {},
       3,
       {IAC, WONT, kEcho}},
      // No end within the bound: the start is noise, what follows is data.
      {"over-long SB", cat({{IAC, SB}, repeat(100, 0x41)}), repeat(100, 0x41), all, {}},
      {"over-long SB then a purge answer",
       cat({{IAC, SB}, repeat(80, 0x42), purge_answer}),
       repeat(80, 0x42),
       all,
       {},
       false,
       false,
       true},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Scanned r = scan(c.in);
    const std::size_t consumed = c.consumed == all ? c.in.size() : c.consumed;
    EXPECT_EQ(r.data, c.data) << hex(r.data);
    EXPECT_EQ(r.scan.consumed, consumed);
    // The flag and the count must agree: `incomplete` is set exactly when bytes are left to be
    // scanned again.
    EXPECT_EQ(r.scan.incomplete, consumed < c.in.size());
    EXPECT_EQ(r.reply, c.reply) << hex(r.reply);
    EXPECT_EQ(r.scan.com_port_on, c.on);
    EXPECT_EQ(r.scan.com_port_off, c.off);
    EXPECT_EQ(r.scan.purged, c.purged);
  }
}

TEST(Telnet, AnswersToAFloodStayWithinTheirRoom) {
  Bytes in;
  // Sixty refusals would need 180 bytes. The options run from 100 to 159, so they still fit in a
  // byte and each answer can be matched to its request.
  for (int i = 0; i < 60; ++i) in.insert(in.end(), {IAC, DO, static_cast<std::uint8_t>(100 + i)});
  const Scanned r = scan(in);
  // The requests are used up even where there is no room for an answer; left unconsumed, they
  // would come back with every later scan.
  EXPECT_EQ(r.scan.consumed, in.size());
  ASSERT_LE(r.reply.size(), t::kMaxReplies);
  // An answer is kept whole or dropped whole, since part of one would garble what is sent next.
  ASSERT_EQ(r.reply.size() % 3, 0u);
  for (std::size_t i = 0; i < r.reply.size(); i += 3) {
    EXPECT_EQ(r.reply[i + 1], WONT);
    EXPECT_EQ(r.reply[i + 2], 100 + i / 3) << "answers in the order asked";
  }
}

// What the reader sends comes back byte for byte however the network cuts
// the stream: scanning what one part leaves unconsumed again in front of
// the next part gives the same data as the whole.
TEST(Telnet, EscapedDataScansBackWhereverTheStreamIsCut) {
  // The fixed seed gives the same streams on every run, so a failing round and cut can be
  // repeated.
  std::mt19937 rng(2217);
  for (int round = 0; round < 200; ++round) {
    Bytes data(1 + rng() % 40);
    // About a third of the bytes are forced to 0xFF, so that many cuts fall inside an escaped
    // pair.
    for (std::uint8_t& b : data) b = rng() % 3 == 0 ? 0xFF : static_cast<std::uint8_t>(rng());
    Bytes wire = escaped(data);
    // A purge answer and a refused option somewhere in the stream.
    const std::size_t at = rng() % (wire.size() + 1);
    Bytes between{IAC, SB, COM, kPurgeAnswer, 3, IAC, SE, IAC, DO, kEcho};
    // Only between whole escapes: never between the two bytes of IAC IAC.
    std::size_t k = 0, pos = 0;
    while (pos < at) pos += data[k++] == 0xFF ? 2 : 1;
    // The loop above moves the position past a whole escape: with data 41 FF 42, the wire is 41 FF
    // FF 42, and at = 2 steps from 1 to 3, behind the pair.
    wire.insert(wire.begin() + static_cast<long>(pos), between.begin(), between.end());

    // Both ends are included, so either part may be empty.
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
      const Bytes first(wire.begin(), wire.begin() + static_cast<long>(cut));
      const Scanned a = scan(first);
      // The caller's duty in one line: whatever the first scan did not consume goes in front of
      // the bytes that arrive next.
      Bytes rest(first.begin() + static_cast<long>(a.scan.consumed), first.end());
      rest.insert(rest.end(), wire.begin() + static_cast<long>(cut), wire.end());
      const Scanned b = scan(rest);
      ASSERT_FALSE(b.scan.incomplete) << "round " << round << " cut " << cut;
      EXPECT_EQ(cat({a.data, b.data}), data) << "round " << round << " cut " << cut;
      EXPECT_TRUE(a.scan.purged || b.scan.purged);
      // The refusal appears exactly once over both scans. A DO cut in two is answered by the
      // second scan alone, and a consumed one is never seen again.
      EXPECT_EQ(cat({a.reply, b.reply}), (Bytes{IAC, WONT, kEcho}));
    }
  }
}

}  // namespace
