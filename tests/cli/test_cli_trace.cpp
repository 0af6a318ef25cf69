// The tool's --trace against the simulator: with keys masked, nothing of a
// key shows, neither its bytes nor the check byte that is their XOR; the
// trace of a command is the same for two cards that differ only in keys.
#include <algorithm>

#include "tests/cli/cli_fixture.h"

namespace {

using namespace velkar_cli_test;

// Key A a..a+5 and key B b..b+5 of every trailer, as 12 hex digits, and
// the trailer (access bytes FF 07 80 69: key A reads key B and writes
// both keys).
struct Keys {
  std::string a, b, trailer;
};

std::string hex_run(int from) {
  std::string s;
  char b[4];
  for (int i = 0; i < 6; ++i) {
    std::snprintf(b, sizeof b, "%02X", static_cast<unsigned>((from + i) & 0xFF));
    s += b;
  }
  return s;
}

Keys keys_of(int a, int b) {
  return {hex_run(a), hex_run(b), hex_run(a) + "FF078069" + hex_run(b)};
}

// The trace lines on stderr, each without its time ("trace   12.345 ms  ").
std::vector<std::string> frames_of(const std::string& err) {
  std::vector<std::string> out;
  for (std::size_t p = 0; p < err.size(); p = err.find('\n', p) + 1) {
    const std::size_t end = err.find('\n', p);
    const std::string line = err.substr(p, end - p);
    if (line.rfind("trace ", 0) == 0) out.push_back(line.substr(line.find(" ms  ") + 5));
    if (end == std::string::npos) break;
  }
  return out;
}

class CliTrace : public Cli {
 protected:
  // Gives every trailer of the card these keys.
  void give(const Keys& k) {
    Bytes image = sim.image();
    for (int block = 3; block < 64; block += 4) {
      for (int i = 0; i < 16; ++i) {
        image[static_cast<std::size_t>(block * 16 + i)] = static_cast<std::uint8_t>(
            std::stoi(k.trailer.substr(2 * static_cast<std::size_t>(i), 2), nullptr, 16));
      }
    }
    ASSERT_TRUE(sim.load_image(image));
  }
};

// Commands whose frames carry keys: a key loaded, a trailer read back (key
// B readable), a trailer written.
struct KeyCommand {
  const char* name;
  std::vector<std::string> (*args)(const Keys& now, const Keys& next);
};

const KeyCommand kKeyCommands[] = {
    {"read a trailer with a key",
     [](const Keys& now, const Keys&) -> std::vector<std::string> {
       return {"read", "7", "--key", now.a};
     }},
    {"write a trailer",
     [](const Keys& now, const Keys& next) -> std::vector<std::string> {
       return {"write", "--trailer", "11", next.trailer, "--key", now.a};
     }},
    {"write a data block",
     [](const Keys& now, const Keys&) -> std::vector<std::string> {
       return {"write", "4", "00112233445566778899AABBCCDDEEFF", "--key", now.a};
     }},
};

TEST_F(CliTrace, NothingOfTheKeysShows) {
  const Keys first = keys_of(0xA0, 0xD0), first_next = keys_of(0xB0, 0xC0);
  // Keys whose XORs differ too, as an unmasked check byte would show.
  const Keys other = keys_of(0x3D, 0x5A), other_next = keys_of(0x4D, 0x6A);
  for (const KeyCommand& c : kKeyCommands) {
    for (const char* option : {"--trace", "--trace-keys"}) {
      std::vector<std::string> traces[2];
      for (int turn = 0; turn < 2; ++turn) {
        const Keys& now = turn == 0 ? first : other;
        give(now);
        std::vector<std::string> args{option};
        const std::vector<std::string> rest = c.args(now, turn == 0 ? first_next : other_next);
        args.insert(args.end(), rest.begin(), rest.end());
        const Result r = run(args);
        ASSERT_EQ(r.status, 0) << c.name << " " << option << "\n" << r.err;
        traces[turn] = frames_of(r.err);
        ASSERT_GT(traces[turn].size(), 10u) << r.err;
        for (const Keys* k : {&now, turn == 0 ? &first_next : &other_next}) {
          if (std::string(option) == "--trace") {
            EXPECT_EQ(r.err.find(k->a), std::string::npos) << c.name << "\n" << r.err;
            EXPECT_EQ(r.err.find(k->b), std::string::npos) << c.name << "\n" << r.err;
          }
        }
      }
      if (std::string(option) == "--trace") {
        EXPECT_EQ(traces[0], traces[1]) << c.name;
      } else if (std::string(c.name) != "write a data block") {
        EXPECT_NE(traces[0], traces[1]) << c.name;
      }
    }
  }
}

// The frames of a trailer read and write as --trace shows them: key bytes
// and the check byte as **, the access bytes as they are.
TEST_F(CliTrace, HiddenBytesOfTrailerFrames) {
  const Keys k = keys_of(0xA0, 0xD0);
  give(k);
  const Result r = run({"--trace", "read", "7", "--key", k.a});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = frames_of(r.err);
  const std::string shown[] = {
      "-> A7 09 05 00 01 ** ** ** ** ** ** **  load_key mode=0x00 sector=0x01 key=************",
      "-> A7 02 07 07 A5  read block=0x07",
      "<- A7 12 00 07 ** ** ** ** ** ** FF 07 80 69 ** ** ** ** ** ** **  status=ok "
      "payload=************FF078069************",
  };
  for (const std::string& s : shown) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), s), lines.end()) << s << "\n" << r.err;
  }

  const Result w = run({"--trace", "write", "--trailer", "7", k.trailer, "--key", k.a});
  ASSERT_EQ(w.status, 0) << w.err;
  const std::string written =
      "-> A7 12 08 07 ** ** ** ** ** ** FF 07 80 69 ** ** ** ** ** ** **  write block=0x07 "
      "data=************FF078069************";
  const std::vector<std::string> wrote = frames_of(w.err);
  EXPECT_NE(std::find(wrote.begin(), wrote.end(), written), wrote.end()) << w.err;
}

}  // namespace
