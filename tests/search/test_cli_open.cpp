// The tool's words when a device does not open or no reader answers: one
// case per reason, each against the real thing (a missing path, a plain
// file, a directory, a FIFO, a line another process holds, a silent line,
// a line this user may not open, strings the tool does not understand),
// with the exit status of a failed operation.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/search/lines.h"
#include "velkar.h"

namespace {

using velkar_search_test::Line;
using velkar_search_test::Process;
using velkar_search_test::Ran;

class CliOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (rf_list_ports(nullptr, 0) != 0) {
      GTEST_SKIP() << "the system lists ports of its own: run under umockdev-run";
    }
    std::string tmpl = "/tmp/velkar-open-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) Process({"rm", "-rf", dir_});
  }
  Ran tool(const std::vector<std::string>& args, const std::vector<std::string>& before = {}) {
    std::vector<std::string> argv = before;
    argv.push_back(VELKAR_TOOL);
    argv.insert(argv.end(), args.begin(), args.end());
    return velkar_search_test::run(argv, dir_ + "/stderr");
  }
  std::string dir_;
};

struct Case {
  std::string device;
  std::string words;
};

TEST_F(CliOpen, SaysWhyTheDeviceDidNotOpen) {
  const velkar_search_test::NotLines no(dir_);
  ASSERT_TRUE(no.made);
  Line silent(dir_ + "/silent");
  const velkar_search_test::HeldLine held_line(dir_ + "/held");
  ASSERT_TRUE(held_line.held()) << "the holder did not take the line";

  const Case cases[] = {
      {dir_ + "/missing", "no such device"},
      {no.file, "not a serial device; a plain file"},
      {no.folder, "not a serial device; a directory"},
      {no.fifo, "not a serial device; a FIFO"},
      {held_line.path(), "in use by another program; held by process "},
      {silent.path(), "no reader answered at 9600 or 19200 baud"},
      {"socket://no-port-here", "a device string velkar does not understand; expected socket://"},
      {"rfc2217://[::1", "a device string velkar does not understand; expected rfc2217://"},
      {"usb:0403", "a device string velkar does not understand; expected usb:VID:PID[:SERIAL]"},
      {"usb:0403:6001",
       "no such device; no listed port has that USB identity; no serial ports are listed"},
  };
  double silent_start = 0;
  for (const Case& c : cases) {
    const auto t0 = velkar_search_test::Clock::now();
    // Without the connection start's retries, which would probe a silent
    // line again on purpose.
    const Ran r = tool({"--retries", "0", "--device", c.device, "card"});
    if (c.device == silent.path()) silent_start = velkar_search_test::seconds_since(t0);
    // A device string that names nothing is the command line's fault.
    const bool malformed = c.words.rfind("a device string", 0) == 0;
    EXPECT_EQ(r.status, malformed ? 2 : 1) << c.device << ": " << r.err;
    const std::string want = "cannot reach a reader at " + c.device + ": " + c.words;
    EXPECT_NE(r.err.find(want), std::string::npos) << "want: " << want << "\ngot:  " << r.err;
  }
  // A silent line's start already found no reader: it is not probed again.
  rf_probe_result alone{};
  const auto t1 = velkar_search_test::Clock::now();
  rf_probe_device(silent.path().c_str(), &alone);
  const double probe = velkar_search_test::seconds_since(t1);
  EXPECT_LT(silent_start, 1.5 * probe) << "the tool probed the silent line twice";
}

TEST_F(CliOpen, AutoWithNoReaderListsWhatWasFound) {
  const Ran r = tool({"--device", "auto", "card"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("--device auto: no serial ports are listed"), std::string::npos) << r.err;
}

// Mode bits cannot deny root: the tool runs as nobody for this.
TEST_F(CliOpen, PermissionDeniedSaysWhoMayOpenIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a line to another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
  const passwd* nobody = ::getpwnam("nobody");
  const group* dialout = ::getgrnam("dialout");
  if (nobody == nullptr || dialout == nullptr) GTEST_SKIP() << "no user nobody or group dialout";
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                              "--clear-groups"};
  if (tool({"--version"}, as_nobody).status != 0) {
    GTEST_SKIP() << "nobody cannot run the tool from this build folder";
  }
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  Line line(dir_ + "/line");
  char target[256] = {};
  ASSERT_GT(::readlink(line.path().c_str(), target, sizeof target - 1), 0);

  ASSERT_EQ(::chown(target, 0, 0), 0);
  ASSERT_EQ(::chmod(target, 0600), 0);
  Ran r = tool({"--device", line.path(), "card"}, as_nobody);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("permission denied; only its owner root may open it (mode 600)"),
            std::string::npos)
      << r.err;

  ASSERT_EQ(::chown(target, 0, dialout->gr_gid), 0);
  ASSERT_EQ(::chmod(target, 0660), 0);
  r = tool({"--device", line.path(), "card"}, as_nobody);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("permission denied; owned by group dialout: sudo usermod -aG dialout "
                       "$USER, then log in again"),
            std::string::npos)
      << r.err;
}

}  // namespace
