// The key search and the retries against the simulator: keys that opened
// a sector go first, the user's interrupt ends a search between keys, a
// dump under damaged answers is whole and exact, and usage errors exit 2.
#include <csignal>
#include <string>

#include "tests/cli/cli_fixture.h"

namespace {

using namespace velkar_cli_test;

constexpr const char* kCardKey = "C0C1C2C3C4C5";

// `count` keys, the card's at 1-based `position` (0: not among them).
std::string key_file(const std::string& dir, int count, int position) {
  const std::string path = dir + "/keys.txt";
  std::ofstream out(path);
  for (int i = 1; i <= count; ++i) {
    char line[32];  // room for any int the format may be given
    std::snprintf(line, sizeof line, "1000000000%02X", i);
    out << (i == position ? kCardKey : line) << "\n";
  }
  return path;
}

// Every sector keyed with the card key as key A and key B.
Bytes keyed_everywhere(Bytes image) {
  const std::uint8_t t[16] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xFF, 0x07,
                              0x80, 0x69, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5};
  for (int s = 0; s < 16; ++s) std::copy(t, t + 16, image.begin() + (s * 4 + 3) * 16);
  return image;
}

using CliKeySearch = Cli;

TEST_F(CliKeySearch, AKeyThatOpenedOneSectorIsTriedFirstInTheNext) {
  ASSERT_TRUE(sim.load_image(keyed_everywhere(sim.image())));
  const auto start = Clock::now();
  const Result r = run({"--json", "dump", "--keys", key_file(dir, 24, 22), "-o", dir + "/d.bin"});
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_bytes(dir + "/d.bin") == sim.image());
  // 21 wrong keys in sector 0 (about a second each), none after it: the
  // file's order for every sector would take far longer.
  EXPECT_LT(took, 60.0);
}

TEST_F(CliKeySearch, SigintEndsAKeySearchWithinAPauseAndWritesNoImage) {
  ASSERT_TRUE(sim.load_image(keyed_everywhere(sim.image())));
  Child dump(argv({"dump", "--keys", key_file(dir, 12, 0), "-o", dir + "/d.bin"}), dir);
  // Wait until the search is under way: a few keys tried.
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (sim.counters().requests < 20 && !dump.done() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(dump.done());
  const auto sent = Clock::now();
  ::kill(dump.pid(), SIGINT);
  const Result r = dump.finish();
  const double took = std::chrono::duration<double>(Clock::now() - sent).count();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_LT(took, 1.5) << "the search went on after the interrupt";
  EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nothing written"), std::string::npos) << r.err;
  std::ifstream none(dir + "/d.bin");
  EXPECT_FALSE(none.good());
}

class CliFaults : public Cli, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(CliFaults, DumpUnderDamagedAnswersIsWholeAndExact) {
  const Bytes card = patterned_image();
  ASSERT_TRUE(sim.load_image(card));
  sim.inject_random(GetParam(), 15);
  const Result r = run({"dump", "-o", dir + "/d.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_bytes(dir + "/d.bin") == card) << "the dump differs from the card";
}

INSTANTIATE_TEST_SUITE_P(Seeds, CliFaults, ::testing::Values(1u, 2u, 3u));

TEST_F(CliKeySearch, UsageErrorsExitTwoAlsoForAMalformedDevice) {
  const Result bad = run({"--device", "usb:zzzz", "card"}, false);
  EXPECT_EQ(bad.status, 2) << bad.err;
  const Result js = run({"--json", "--device", "usb:zzzz", "card"}, false);
  EXPECT_EQ(js.status, 2) << js.err;
  EXPECT_EQ(json(js.out, "d['ok']"), "False");
  const Result retries = run({"--retries", "99", "card"});
  EXPECT_EQ(retries.status, 2) << retries.err;
}

// velkar-sim --sector gives a sector its keys and conditions; the tool
// sees them.
TEST_F(CliKeySearch, SimulatorSectorOptionSetsKeysAndConditions) {
  const std::string out = dir + "/sim.bin";
  Child bad({VELKAR_SIM_PROGRAM, "--sector", "1:A0A1A2A3A4A5:7F0789:B0B1B2B3B4B5"}, dir);
  EXPECT_EQ(bad.finish().status, 2) << "access bytes that lock a sector were taken";
  Child big({VELKAR_SIM_PROGRAM, "--sector", "16:A0A1A2A3A4A5:7F0788:B0B1B2B3B4B5"}, dir);
  EXPECT_EQ(big.finish().status, 2) << "a sector the 1 KiB card lacks was taken";
  Child sim_prog(
      {VELKAR_SIM_PROGRAM, "--sector", "1:A0A1A2A3A4A5:7F0788:B0B1B2B3B4B5", "--save", out}, dir);
  std::string path;
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (path.empty() && Clock::now() < until) {
    path = sim_prog.out_so_far();
    path = path.substr(0, path.find('\n'));
    if (path.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(path.empty());
  const Result r = Child({VELKAR_TOOL, "--device", path, "--json", "read", "--key", "B0B1B2B3B4B5",
                          "--key-b", "7"},
                         dir)
                       .finish();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("7F078869"), std::string::npos) << r.out;
  ::kill(sim_prog.pid(), SIGTERM);
  EXPECT_EQ(sim_prog.finish().status, 0);
  const Bytes saved = read_bytes(out);
  ASSERT_EQ(saved.size(), 1024u);
  EXPECT_EQ(saved[7 * 16], 0xA0);
  EXPECT_EQ(saved[7 * 16 + 15], 0xB5);
}

}  // namespace
