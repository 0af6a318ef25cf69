// What --json gives a script, run as a program against the simulator:
// "ok" in every result, "code" and "error" in every failure (usage errors
// too), and watch's events with their wall and monotonic times.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/cli/cli_fixture.h"

namespace {

using namespace velkar_cli_test;

using CliJson = Cli;

TEST_F(CliJson, EveryResultSaysOkAndEveryFailureItsCodeAndError) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* fields;  // what the single line's fields must be
  };
  const Case cases[] = {
      {{"card"}, 0, "(True, False, False)"},
      {{"info"}, 0, "(True, False, False)"},
      {{"calc-key", "5"}, 0, "(True, False, False)"},
      {{"listen", "--timeout", "0.5"}, 0, ""},  // no frame came: nothing printed
      {{"card", "--no-such-option"}, 2, "(False, 0, True)"},
      {{"calc-key", "not-a-number"}, 2, "(False, 0, True)"},
      {{"read", "9999"}, 2, "(False, 0, True)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run(args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
    if (*c.fields == '\0') continue;
    EXPECT_EQ(json(r.out, "(d['ok'], d.get('code', False), 'error' in d)"), c.fields)
        << c.args[0] << ": " << r.out;
  }
  // A failure from the library carries its result code.
  sim.remove_card();
  const Result none = run({"--json", "card"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(json(none.out, "(d['ok'], d['code'] != 0, 'error' in d)"), "(False, True, True)")
      << none.out;
}

TEST_F(CliJson, WatchEventsCarryTheirWallAndMonotonicTimes) {
  const auto wall_before = std::chrono::system_clock::now();
  Child watch(argv({"--json", "watch"}), dir);
  const auto until = Clock::now() + std::chrono::seconds(60);
  const auto count_lines = [&] {
    const std::string out = watch.out_so_far();
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
  };
  while (count_lines() < 1 && !watch.done() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sim.remove_card();
  while (count_lines() < 2 && !watch.done() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(watch.pid(), SIGINT);
  const Result r = watch.finish();
  const auto wall_after = std::chrono::system_clock::now();
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string first, second;
  ASSERT_TRUE(std::getline(lines, first) && std::getline(lines, second)) << r.out;
  const auto seconds = [](std::chrono::system_clock::time_point t) {
    return std::to_string(std::chrono::duration<double>(t.time_since_epoch()).count());
  };
  // The text is ISO 8601 in UTC with milliseconds, and says the time the
  // event came (between the test's own readings of the wall clock).
  const std::string check =
      "(d['event'], d['ok'], bool(__import__('re').fullmatch("
      "r'\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z', d['time'])), " +
      seconds(wall_before) +
      " - 0.001 <= __import__('datetime').datetime.strptime(d['time'], "
      "'%Y-%m-%dT%H:%M:%S.%fZ').replace(tzinfo=__import__('datetime')."
      "timezone.utc).timestamp() <= " +
      seconds(wall_after) + ", type(d['monotonic_ns']).__name__)";
  EXPECT_EQ(json(first, check), "('card_in', True, True, True, 'int')") << first;
  EXPECT_EQ(json(second, check), "('card_out', True, True, True, 'int')") << second;
  // The monotonic count goes on between the two events.
  EXPECT_LT(std::stoll(json(first, "d['monotonic_ns']")),
            std::stoll(json(second, "d['monotonic_ns']")));

  // As text, each line begins with the same time.
  Child text(argv({"watch"}), dir);
  sim.insert_card();
  while (text.out_so_far().find('\n') == std::string::npos && !text.done() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(text.pid(), SIGINT);
  const Result t = text.finish();
  EXPECT_EQ(json("\"" + t.out.substr(0, t.out.find('\n')) + "\"",
                 "bool(__import__('re').fullmatch(r'\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:"
                 "\\d\\d\\.\\d{3}Z card in 78563412', d))"),
            "True")
      << t.out;
}

}  // namespace

// diff reads each file in its own format: --format-a and --format-b name
// one each (files whose extension says nothing), --format both; a wrong
// name is a usage error that names the option the user typed.
TEST_F(CliJson, DiffTakesAFormatPerFile) {
  // The tool runs in the test's folder only by the paths it is given.
  const std::string json_image = dir + "/card.json", raw = dir + "/card.img",
                    json_dat = dir + "/card.dat";
  const Result dumped = run({"dump", "-o", json_image});
  ASSERT_EQ(dumped.status, 0) << dumped.err;
  ASSERT_EQ(run({"convert", json_image, raw, "--out-format", "raw"}, false).status, 0);
  std::ifstream in(json_image, std::ios::binary);
  std::ofstream(json_dat, std::ios::binary) << in.rdbuf();
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* fields;  // ok, same (or the code), the option the error names
  };
  const Case cases[] = {
      {{"--format-a", "raw", "--format-b", "json", raw, json_dat}, 0, "(True, True, '')"},
      {{"--format-b", "raw", json_image, raw}, 0, "(True, True, '')"},
      {{"--format-a", "json", json_dat, json_image}, 0, "(True, True, '')"},
      {{"--format", "raw", "--format-a", "raw", raw, raw}, 2, "(False, 0, '')"},
      {{"--format-b", "bogus", json_image, raw}, 2, "(False, 0, '--format-b')"},
      {{"--format-a", "bogus", raw, json_image}, 2, "(False, 0, '--format-a')"},
      {{"--format", "bogus", raw, json_image}, 2, "(False, 0, '--format')"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--json", "diff"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run(args, false);
    const std::string what = c.args[0] + " " + c.args[1];
    EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
    EXPECT_EQ(json(r.out,
                   "(d['ok'], d['same'] if d['ok'] else d['code'], "
                   "d.get('error', '').split(':')[0] if 'bogus' in d.get('error', '') else '')"),
              c.fields)
        << what << ": " << r.out;
  }
}

// convert's refusals name convert's own options, whichever file lacks a
// format: the one it reads (--in-format) or the one it writes
// (--out-format).
TEST_F(CliJson, ConvertNamesItsOwnOptions) {
  const std::string raw = dir + "/card.bin";
  ASSERT_EQ(run({"dump", "-o", raw}).status, 0);
  std::ifstream in(raw, std::ios::binary);
  std::ofstream(dir + "/card.dat", std::ios::binary) << in.rdbuf();
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  const Case cases[] = {
      {{raw, dir + "/out.txt"}, "give it with --out-format"},
      {{dir + "/card.dat", dir + "/out.json"}, "give it with --in-format"},
      {{raw, dir + "/out.json", "--in-format", "bogus"}, "--in-format: 'bogus' is not one of"},
      {{raw, dir + "/out.json", "--out-format", "bogus"}, "--out-format: 'bogus' is not one of"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"convert"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run(args, false);
    EXPECT_EQ(r.status, 2) << c.said;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("--format:"), std::string::npos) << r.err;
  }
}

// The port listing is the one --json output that is a plain list (callers
// of earlier releases read it so): a list of objects, each with its device.
TEST_F(CliJson, PortsListingIsAPlainList) {
  const Result r = run({"--json", "ports"}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json(r.out, "isinstance(d, list) and all('device' in p and 'ok' not in p for p in d)"),
            "True")
      << r.out;
}
