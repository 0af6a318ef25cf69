// Eight threads, each with its own simulated reader on its own
// pseudo-terminal, running commands at the same time. Handles are
// independent: nothing one thread does may show in another's results.
// Run under ThreadSanitizer by the sanitizer step.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/simulator.h"
#include "tests/soak/raw_peer.h"
#include "velkar.h"

namespace {

// At most 10, because each thread marks its display text with the single digit '0' + index.
constexpr int kThreads = 8;
constexpr int kRounds = 40;

struct Outcome {
  int failures = 0;
  int exchanges = 0;
  std::string first_failure;
};

// Counts each check but keeps only the first failure's text, as later ones are often its
// consequences.
void note(Outcome& o, bool ok, const std::string& what) {
  ++o.exchanges;
  if (ok) return;
  if (o.failures++ == 0) o.first_failure = what;
}

// Results go into the thread's own Outcome, which needs no lock because the main thread reads it
// only after the join.
void worker(int index, std::atomic<int>& ready, Outcome& o) {
  velkar::sim::Options options;
  options.serial = 0x10203040u + static_cast<unsigned>(index);  // each reader its own card
  velkar::sim::Simulator sim(options);
  if (!sim.start()) {
    note(o, false, "simulator did not start");
    return;
  }
  const int h = rf_open_device(sim.slave_path().c_str(), 9600);
  if (h < 0) {
    note(o, false, "port did not open");
    return;
  }
  // Start together, so the exchanges overlap.
  ready.fetch_add(1);
  while (ready.load() < kThreads) std::this_thread::yield();

  static const unsigned char kKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  note(o, rf_load_key(h, 0, 1, kKey) == RF_OK, "rf_load_key");
  // One copy serves all rounds, since none of them writes to the card. Block 4 starts at byte 4 *
  // 16 = 64.
  const std::vector<std::uint8_t> image = sim.image();
  for (int round = 0; round < kRounds; ++round) {
    unsigned sn = 0;
    note(o, rf_card(h, 1, &sn) == RF_OK && sn == sim.card_serial(), "rf_card serial");
    unsigned char status[14];
    note(o, rf_get_status(h, status) == RF_OK, "rf_get_status");
    unsigned char data[16];
    unsigned sn_out = 0;
    note(o,
         rf_HL_read(h, 1, 4, sim.card_serial(), data, &sn_out) == RF_OK &&
             std::memcmp(data, image.data() + 64, 16) == 0 && sn_out == sim.card_serial(),
         "rf_HL_read");
    // Not terminated, so the length 6 is passed along; thread 3 sends 000003.
    char text[6] = {'0', '0', '0', '0', '0', '0'};
    text[5] = static_cast<char>('0' + index);
    note(o, rf_dispmsg(h, 6, text) == RF_OK, "rf_dispmsg");
    char version[16];
    note(o, rf_lib_ver(version) == RF_OK && std::strcmp(version, "ZAV_K8LIB_V3.00") == 0,
         "rf_lib_ver");
    unsigned char key[6];
    // Each thread uses its own input and computes twice, so a result buffer shared between threads
    // could show up as a difference.
    rf_CalPWD(0x01020304 + index, key);
    unsigned char again[6];
    rf_CalPWD(0x01020304 + index, again);
    note(o, std::memcmp(key, again, 6) == 0, "rf_CalPWD");
  }
  // The display shows this thread's digit, not another's.
  note(o, sim.display_text().find(static_cast<char>('0' + index)) != std::string::npos,
       "display of " + std::to_string(index) + ": " + sim.display_text());
  rf_exit(h);
}

TEST(Concurrency, EightThreadsEachWithItsOwnReader) {
  const int fds_before = velkar::testing::open_descriptors();
  std::atomic<int> ready{0};
  // Sized in full before any thread starts, so the references handed out below stay valid.
  std::vector<Outcome> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(worker, i, std::ref(ready), std::ref(outcomes[i]));
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(outcomes[i].failures, 0) << "thread " << i << ": " << outcomes[i].first_failure;
    // Catches a worker that left early with few checks. A full run notes 6 per round, 240 in all,
    // plus the key load and the display, against a limit of 160.
    EXPECT_GT(outcomes[i].exchanges, kRounds * 4) << "thread " << i;
  }
  // Compared after the joins, when each worker's handle and simulator are gone.
  EXPECT_EQ(velkar::testing::open_descriptors(), fds_before);
}

}  // namespace
