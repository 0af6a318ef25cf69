// The spool of watch --mqtt on a real folder: what survives a restart, what a
// crash mid-write leaves, and when an event leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "cli/errors.h"
#include "cli/mqtt_spool.h"

using velkar::cli::Failure;
using velkar::cli::Spool;

namespace {

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velkar-spool-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/spool";
  }
  void TearDown() override {
    std::filesystem::remove_all(std::filesystem::path(dir_).parent_path());
  }

  static std::uint64_t add(Spool& s, const std::string& text) {
    const auto seq = s.append([&](std::uint64_t n) { return text + "#" + std::to_string(n); });
    EXPECT_TRUE(seq.has_value());
    return seq.value_or(0);
  }
  std::string log() const {
    std::ifstream in(dir_ + "/events.log", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void set_log(const std::string& bytes) const {
    std::ofstream(dir_ + "/events.log", std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::vector<std::string> payloads(const Spool& s) {
    std::vector<std::string> out;
    for (const auto& r : s.pending_after(0, 1000)) out.push_back(r.payload);
    return out;
  }

  std::string dir_;
};

TEST_F(SpoolTest, NumbersAndEventsSurviveARestart) {
  {
    Spool s(dir_, 100);
    EXPECT_EQ(add(s, "a"), 1u);
    EXPECT_EQ(add(s, "b"), 2u);
    EXPECT_EQ(add(s, "c"), 3u);
  }
  Spool s(dir_, 100);
  EXPECT_EQ(payloads(s), (std::vector<std::string>{"a#1", "b#2", "c#3"}));
  EXPECT_EQ(add(s, "d"), 4u);
}

TEST_F(SpoolTest, AnEventLeavesOnlyWhenItAndAllBeforeItAreAcknowledged) {
  Spool s(dir_, 100);
  for (const char* t : {"a", "b", "c"}) add(s, t);
  s.acknowledge(2);  // ahead of 1: nothing leaves yet
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(s.acked(), 0u);
  s.acknowledge(1);
  EXPECT_EQ(s.acked(), 2u);
  EXPECT_EQ(payloads(s), (std::vector<std::string>{"c#3"}));
  const auto after = s.pending_after(2, 10);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].seq, 3u);
}

TEST_F(SpoolTest, UnsyncedAcknowledgementsOnlyMeanSendingAgain) {
  {
    Spool s(dir_, 100);
    for (const char* t : {"a", "b", "c"}) add(s, t);
    s.acknowledge(1);
    s.sync_acks();
    s.acknowledge(2);
    // Killed here: the second acknowledgement never reached the disk.
    std::string state;
    std::ifstream(dir_ + "/state") >> state;
    EXPECT_EQ(state, "acked");
    const int copy = std::system(("cp -a " + dir_ + " " + dir_ + ".crash").c_str());
    ASSERT_EQ(copy, 0);
  }
  Spool s(dir_ + ".crash", 100);
  EXPECT_EQ(payloads(s), (std::vector<std::string>{"b#2", "c#3"}));
  EXPECT_EQ(add(s, "d"), 4u);
}

TEST_F(SpoolTest, AllAcknowledgedEmptiesTheLogAndKeepsTheNumbering) {
  {
    Spool s(dir_, 100);
    add(s, "a");
    add(s, "b");
    s.acknowledge(1);
    s.acknowledge(2);
    s.sync_acks();
    EXPECT_EQ(log().size(), 0u);
  }
  Spool s(dir_, 100);
  EXPECT_EQ(s.size(), 0u);
  EXPECT_EQ(add(s, "c"), 3u);
}

// A crash part-way through appending leaves a record cut short (or, on
// some file systems, its bytes unwritten): at each cut the records before
// it stay, the cut one is dropped, and the next append reads back whole.
TEST_F(SpoolTest, ATornLastRecordIsDroppedAndWhatFollowsIsSound) {
  {
    Spool s(dir_, 100);
    add(s, "first");
    add(s, "later");
  }
  const std::string whole = log();
  const std::size_t second_starts = whole.size() / 2;  // the records are of one size
  for (std::size_t cut = second_starts + 1; cut < whole.size(); cut += 3) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    set_log(whole.substr(0, cut));
    {
      Spool s(dir_, 100);
      EXPECT_EQ(s.cut_bytes(), cut - second_starts);
      EXPECT_EQ(payloads(s), (std::vector<std::string>{"first#1"}));
      EXPECT_EQ(add(s, "third"), 2u);
    }
    Spool s(dir_, 100);
    EXPECT_EQ(s.cut_bytes(), 0u);
    EXPECT_EQ(payloads(s), (std::vector<std::string>{"first#1", "third#2"}));
  }
}

TEST_F(SpoolTest, ADamagedRecordEndsTheLog) {
  {
    Spool s(dir_, 100);
    add(s, "first");
    add(s, "later");
    add(s, "third");
  }
  std::string bytes = log();  // three records of one size
  const std::size_t record = bytes.size() / 3;
  // A byte of the second record's payload flipped, and zeros where a
  // write was never done: each fails its check.
  for (const std::size_t at : {record + 18, record + 2}) {
    std::string damaged = bytes;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x40);
    set_log(damaged);
    Spool s(dir_, 100);
    EXPECT_EQ(payloads(s), (std::vector<std::string>{"first#1"}));
    EXPECT_EQ(s.cut_bytes(), 2 * record);
  }
  set_log(bytes.substr(0, record) + std::string(record, '\0'));
  Spool s(dir_, 100);
  EXPECT_EQ(payloads(s), (std::vector<std::string>{"first#1"}));
}

TEST_F(SpoolTest, PastTheBoundEventsAreCountedWithTheirNumbers) {
  {
    Spool s(dir_, 2);
    add(s, "a");
    add(s, "b");
    EXPECT_FALSE(s.append([](std::uint64_t) { return std::string("c"); }).has_value());
    EXPECT_FALSE(s.append([](std::uint64_t) { return std::string("d"); }).has_value());
  }
  Spool s(dir_, 2);
  const auto d = s.dropped();
  EXPECT_EQ(d.count, 2u);
  EXPECT_EQ(d.first, 3u);
  EXPECT_EQ(d.last, 4u);
  s.acknowledge(1);
  EXPECT_EQ(add(s, "e"), 5u);  // the dropped numbers stay used
  // Another drop while the report is on its way stays to be reported.
  EXPECT_FALSE(s.append([](std::uint64_t) { return std::string("f"); }).has_value());
  s.clear_dropped(d);
  EXPECT_EQ(s.dropped().count, 1u);
  // The next report's range starts after the last one's; 5 was kept.
  EXPECT_EQ(s.dropped().first, 5u);
  EXPECT_EQ(s.dropped().last, 6u);
}

TEST_F(SpoolTest, OneToolAtATime) {
  Spool s(dir_, 10);
  EXPECT_THROW(Spool(dir_, 10), Failure);
}

TEST_F(SpoolTest, AStateFileItDidNotWriteIsRefused) {
  { Spool s(dir_, 10); }
  std::ofstream(dir_ + "/state") << "acked lots\n";
  EXPECT_THROW(Spool(dir_, 10), Failure);
}

TEST_F(SpoolTest, TheFolderAndFilesAreTheOwnersOnly) {
  Spool s(dir_, 10);
  add(s, "a");
  for (const char* name : {"", "/events.log", "/lock"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 077, 0u) << name;
  }
}

// A large log whose acknowledged head is most of it is rewritten with only
// what is left, and reads back the same.
TEST_F(SpoolTest, ALargeAcknowledgedHeadIsCompacted) {
  const std::string big(20000, 'x');
  std::uint64_t last = 0;
  {
    Spool s(dir_, 100000);
    for (int i = 0; i < 250; ++i) last = add(s, big);
    for (std::uint64_t n = 1; n <= last - 10; ++n) s.acknowledge(n);
    s.sync_acks();
    EXPECT_LT(log().size(), 11u * 20100);
    EXPECT_EQ(add(s, "tail"), last + 1);
  }
  Spool s(dir_, 100000);
  const auto left = s.pending_after(0, 100);
  ASSERT_EQ(left.size(), 11u);
  EXPECT_EQ(left.front().seq, last - 9);
  EXPECT_EQ(left.back().payload, "tail#" + std::to_string(last + 1));
}

}  // namespace
