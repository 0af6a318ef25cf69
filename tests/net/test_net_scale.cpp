// 64 readers from one process: 64 threads, each with its own handle and
// its own simulated reader, dump their cards at the same time, through
// one ser2net (rfc2217://) and through local pseudo-terminals. Handles are
// independent: every dump is byte-exact, and the 64 together take far less
// than 64 dumps one after the other would. That 64 take at most 1.3 times
// as long as one alone is a claim about the machine's spare processor
// time, so it is measured, not asserted, unless VELKAR_SCALE_BOUND=1.3
// asks for it (a benchmark run on a machine with nothing else to do; see
// docs/benchmarks.md). Run under ThreadSanitizer by the sanitizer step.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/net_fixture.h"
#include "velkar.h"

namespace {

using namespace velkar::nettest;
using Clock = std::chrono::steady_clock;

constexpr int kReaders = 64;
// Handles that waited for each other would take about 64 times one dump;
// any sharing of a lock or a thread between them shows up as several times.
// This bound holds on two cores shared with busy loops.
constexpr double kHangBound = 4.0;

double bound() {
  const char* strict = std::getenv("VELKAR_SCALE_BOUND");
  return strict != nullptr && std::atof(strict) > 0 ? std::atof(strict) : kHangBound;
}
constexpr int kSectors = 16;  // a 1 KiB card
constexpr int kServerThreads = 4;
const unsigned char kTransport[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A card of its own for each reader: data blocks of random bytes, many of
// them 0xFF, the fresh card's trailers (transport keys) kept.
std::vector<std::uint8_t> card_image(const std::vector<std::uint8_t>& fresh, unsigned seed) {
  std::vector<std::uint8_t> image = fresh;
  std::mt19937 rng(seed);
  for (int block = 1; block < 4 * kSectors; ++block) {
    if (block % 4 == 3) continue;
    for (int i = 0; i < 16; ++i) {
      image[16 * block + i] = rng() % 4 == 0 ? 0xFF : static_cast<std::uint8_t>(rng());
    }
  }
  return image;
}

// What a dump must read: the card, with key A of each trailer as zeros
// (it never reads back).
std::vector<std::uint8_t> readable(std::vector<std::uint8_t> image) {
  for (int s = 0; s < kSectors; ++s) std::memset(image.data() + 16 * (4 * s + 3), 0, 6);
  return image;
}

// Every sector opened with the transport key, every block read.
std::string dump(int h, std::vector<std::uint8_t>& out) {
  out.assign(16 * 4 * kSectors, 0);
  unsigned int serial = 0;
  if (rf_card(h, RF_REQUEST_ALL, &serial) != RF_OK) return "rf_card";
  for (int s = 0; s < kSectors; ++s) {
    const auto sector = static_cast<unsigned char>(s);
    if (rf_load_key(h, RF_KEY_A, sector, kTransport) != RF_OK)
      return "rf_load_key " + std::to_string(s);
    if (rf_authentication(h, RF_KEY_A, sector) != RF_OK)
      return "rf_authentication " + std::to_string(s);
    for (int b = 4 * s; b < 4 * s + 4; ++b) {
      if (rf_read(h, static_cast<unsigned char>(b), out.data() + 16 * b) != RF_OK) {
        return "rf_read " + std::to_string(b);
      }
    }
  }
  return {};
}

class Scale : public Net {
 protected:
  void SetUp() override {}  // ser2net only where a test asks for it

  // kReaders + 1 readers, each with its card; the last one is for the dump
  // alone, so the 64 meet no device that was just closed.
  void make_readers() {
    for (int i = 0; i <= kReaders; ++i) {
      velkar::sim::Options o;
      o.serial = 0x51000000u + static_cast<unsigned>(i);
      sims.push_back(std::make_unique<velkar::sim::Simulator>(o));
      ASSERT_TRUE(sims.back()->start()) << "simulator " << i;
      ASSERT_TRUE(sims.back()->load_image(card_image(sims.back()->image(), 1000u + i)));
    }
  }

  // One dump alone on the last reader, then all kReaders at once; `url(i)`
  // names reader i's device.
  template <typename Url>
  void run(Url url, const char* what, const Ser2net* through = nullptr) {
    const int alone = open_device(url(kReaders), 9600);
    ASSERT_GE(alone, 0);
    std::vector<std::uint8_t> got;
    auto t0 = Clock::now();
    ASSERT_EQ(dump(alone, got), "");
    const double one = seconds_since(t0);
    rf_exit(alone);
    ASSERT_EQ(got, readable(sim(kReaders).image()));

    std::vector<int> handles(kReaders, -1);
    for (int i = 0; i < kReaders; ++i) {
      handles[i] = open_device(url(i), 9600);
      ASSERT_GE(handles[i], 0) << "reader " << i;
    }
    std::vector<std::string> failures(kReaders);
    std::vector<std::vector<std::uint8_t>> dumps(kReaders);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        failures[i] = dump(handles[i], dumps[i]);
      });
    }
    while (ready.load() < kReaders) std::this_thread::yield();
    // Where the processor time goes, for a run that misses its bound.
    const double own_cpu0 = own_cpu_seconds();
    const double server_cpu0 = through != nullptr ? through->cpu_seconds() : 0;
    t0 = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    const double all = seconds_since(t0);
    const double own_cpu = own_cpu_seconds() - own_cpu0;
    const double server_cpu = through != nullptr ? through->cpu_seconds() - server_cpu0 : 0;
    for (int h : handles) rf_exit(h);

    int exact = 0;
    for (int i = 0; i < kReaders; ++i) {
      EXPECT_EQ(failures[i], "") << "reader " << i;
      if (failures[i].empty() && dumps[i] == readable(sim(i).image())) ++exact;
    }
    EXPECT_EQ(exact, kReaders) << "dumps byte-exact";
    std::cout << what << ": one dump alone " << one << " s, " << kReaders << " at once " << all
              << " s (" << all / one << " x); processor time in those " << all
              << " s: this process " << own_cpu << " s";
    if (through != nullptr) std::cout << ", ser2net " << server_cpu << " s";
    std::cout << "\n";
    RecordProperty("one_dump_s", std::to_string(one));
    RecordProperty("all_dumps_s", std::to_string(all));
    EXPECT_LE(all, bound() * one) << kReaders << " dumps at once against one alone";
  }
};

TEST_F(Scale, SixtyFourReadersBehindOneSer2net) {
  if (Ser2net::program().empty()) GTEST_SKIP() << "ser2net is not installed";
  ASSERT_NO_FATAL_FAILURE(make_readers());
  std::vector<Device> devices;
  for (const auto& s : sims) devices.push_back({s->slave_path(), 9600});
  // A server for 64 lines gets threads to serve them with: with its one
  // thread by default, on two busy cores, it gets no more processor time
  // than each busy loop beside it, and 64 readers wait on it.
  ASSERT_EQ(server.start(devices, kServerThreads), "");
  run([&](int i) { return server.rfc2217(static_cast<std::size_t>(i)); }, "rfc2217://", &server);
}

TEST_F(Scale, SixtyFourLocalReaders) {
  ASSERT_NO_FATAL_FAILURE(make_readers());
  run([&](int i) { return sim(static_cast<std::size_t>(i)).slave_path(); }, "local ptys");
}

}  // namespace
