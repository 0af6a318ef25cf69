// The network port's decisions in the trace, for a hook that asks for
// notes: what the server said of the COM port option, the line asked for,
// and each purge's confirmation; against ser2net, a server that never
// answers the option and one that refuses it.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/net/hostile_peer.h"
#include "tests/net/loopback.h"
#include "tests/net/net_fixture.h"
#include "velkar.h"

namespace {

using namespace velkar::nettest;

struct Notes {
  std::mutex lock;
  std::vector<std::string> texts;
  std::vector<int> handles;
  int frames = 0;

  static void VELKAR_CALL hook(void* context, int direction, int handle, const unsigned char* bytes,
                               int length, rf_time_ns) {
    auto& n = *static_cast<Notes*>(context);
    std::lock_guard<std::mutex> held(n.lock);
    if (direction != RF_TRACE_NOTE) {
      ++n.frames;
      return;
    }
    n.texts.emplace_back(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    n.handles.push_back(handle);
  }
  std::size_t count(const std::string& text) {
    std::size_t k = 0;
    for (const std::string& t : texts) k += t == text;
    return k;
  }
};

class NotesOn {
 public:
  explicit NotesOn(Notes& n) { EXPECT_EQ(rf_set_trace(&Notes::hook, &n, RF_TRACE_NOTES), RF_OK); }
  ~NotesOn() { EXPECT_EQ(rf_set_trace(nullptr, nullptr, 0), RF_OK); }
};

TEST_F(Net, NotesTellTheNegotiationAndEveryPurge) {
  velkar::sim::Options o;
  o.baud = 19200;
  ASSERT_NO_FATAL_FAILURE(serve({o}));
  Notes notes;
  int h;
  {
    NotesOn on(notes);
    h = init_device(server.rfc2217(0), 9600);
    ASSERT_GE(h, 0);
    unsigned char status[14];
    EXPECT_EQ(rf_get_status(h, status), RF_OK);
  }
  std::lock_guard<std::mutex> held(notes.lock);
  // A refused open (the server still closing the last client's line) may
  // come first: look at the notes from the last "COM-PORT agreed" on.
  std::size_t from = notes.texts.size();
  for (std::size_t i = 0; i < notes.texts.size(); ++i) {
    if (notes.texts[i] == "COM-PORT agreed") from = i;
  }
  ASSERT_LT(from, notes.texts.size()) << "no COM-PORT agreed";
  const std::vector<std::string> tail(notes.texts.begin() + static_cast<std::ptrdiff_t>(from),
                                      notes.texts.end());
  ASSERT_GE(tail.size(), 4u);
  EXPECT_EQ(tail[1], "line set to 9600 baud 8N1, no flow control");
  EXPECT_EQ(tail[2], "purge confirmed") << "the opening's purge";
  std::vector<std::string> decisions;
  std::size_t purges = 0;
  for (const std::string& t : tail) {
    if (t == "purge confirmed") {
      ++purges;
    } else {
      decisions.push_back(t);
    }
  }
  const std::vector<std::string> expected = {"COM-PORT agreed",
                                             "line set to 9600 baud 8N1, no flow control",
                                             "no answer at 9600; retry at 19200",
                                             "rate found at 19200",
                                             "switch to 9600",
                                             "switch confirmed at 9600"};
  EXPECT_EQ(decisions, expected);
  // The network opening, the port's readying, each of the five probes and
  // the status exchange purge.
  EXPECT_EQ(purges, 8u);
  for (std::size_t i = from; i < notes.handles.size(); ++i) EXPECT_EQ(notes.handles[i], h) << i;
  EXPECT_EQ(notes.count("purge not confirmed"), 0u);
  rf_exit(h);
}

TEST(NetNotes, RawSocketsAndSilentServersSayWhatTheyAre) {
  struct Case {
    bool telnet;
    std::vector<std::string> notes;  // of the open
  };
  const Case cases[] = {
      {true, {"no answer on COM-PORT: a plain Telnet line"}},
      {false, {}},
  };
  for (const Case& c : cases) {
    HostilePeer peer;
    ASSERT_TRUE(peer.start(Hostile::kDeaf, c.telnet));
    const std::string url = peer.url();
    SCOPED_TRACE(url);
    Notes notes;
    int h;
    {
      NotesOn on(notes);
      h = rf_open_device(url.c_str(), 9600);
    }
    ASSERT_GE(h, 0);
    std::lock_guard<std::mutex> held(notes.lock);
    EXPECT_EQ(notes.texts, c.notes);
    rf_exit(h);
  }
}

// A Telnet server that refuses the COM port option, and says nothing else
// until the client leaves.
class RefusingServer : public LoopbackServer {
 public:
  bool start() { return listen_and_serve(true); }
  ~RefusingServer() override { stop(); }

 private:
  void serve(int conn) override {
    const std::uint8_t refusal[] = {255, 254, 44};  // IAC DONT COM-PORT
    if (send(conn, refusal, sizeof refusal, MSG_NOSIGNAL) != sizeof refusal) return;
    std::uint8_t sink[256];
    while (!stopping() && recv(conn, sink, sizeof sink, 0) > 0) {
    }
  }
};

// It is taken as a plain line, and the note says it refused (not that it
// said nothing).
TEST(NetNotes, ARefusedComPortIsNoted) {
  RefusingServer server;
  ASSERT_TRUE(server.start());
  Notes notes;
  int h;
  {
    NotesOn on(notes);
    h = rf_open_device(server.url().c_str(), 9600);
  }
  ASSERT_GE(h, 0);
  std::lock_guard<std::mutex> held(notes.lock);
  EXPECT_EQ(notes.texts, std::vector<std::string>{"COM-PORT refused: a plain Telnet line"});
  ASSERT_EQ(notes.handles.size(), 1u);
  EXPECT_EQ(notes.handles[0], h);
  rf_exit(h);
}

// Without RF_TRACE_NOTES a hook sees frames only, also on the network.
TEST_F(Net, AHookThatDoesNotAskSeesNoNotes) {
  ASSERT_NO_FATAL_FAILURE(serve_rates({9600}));
  Notes notes;
  ASSERT_EQ(rf_set_trace(&Notes::hook, &notes, 0), RF_OK);
  const int h = init_device(server.rfc2217(0), 9600);
  ASSERT_EQ(rf_set_trace(nullptr, nullptr, 0), RF_OK);
  ASSERT_GE(h, 0);
  EXPECT_TRUE(notes.texts.empty());
  EXPECT_GT(notes.frames, 0);
  rf_exit(h);
}

}  // namespace
