// The velkar tool run as a program against the simulator on a
// pseudo-terminal: what it prints, its exit status, and what it leaves on
// the card.
#include "tests/cli/cli_fixture.h"

namespace {

using namespace velkar_cli_test;

TEST_F(Cli, CardPrintsSerialAnswerWordAndByte) {
  const Result r = run({"card"});
  ASSERT_EQ(r.status, 0) << r.err;
  char serial[16];
  const std::uint32_t s = sim.card_serial();
  std::snprintf(serial, sizeof serial, "%02X%02X%02X%02X", s & 0xFF, (s >> 8) & 0xFF,
                (s >> 16) & 0xFF, s >> 24);
  EXPECT_NE(r.out.find(serial), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("answer word:  0004"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("answer byte:  08"), std::string::npos) << r.out;

  const Result j = run({"--json", "card"});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(json(j.out, "d['serial']"), serial);
  EXPECT_EQ(json(j.out, "d['serial_number']"), std::to_string(s));
  EXPECT_EQ(json(j.out, "d['answer_word']"), "4");
  EXPECT_EQ(json(j.out, "d['answer_byte']"), "8");
}

TEST_F(Cli, CardWithoutCardFailsAndWaitTimesOut) {
  sim.remove_card();
  const Result r = run({"card"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no card in the field"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(1)"), std::string::npos) << r.err;

  const Result w = run({"card", "--wait", "--timeout", "1"});
  EXPECT_EQ(w.status, 1);
  EXPECT_NE(w.err.find("no card came"), std::string::npos) << w.err;
}

TEST_F(Cli, CardWaitStopsWhenTheReaderFallsSilent) {
  sim.inject(0x02, velkar::sim::Fault{velkar::sim::FaultKind::Silence, 0});
  // No --timeout: the wait would be endless if silence counted as "no card".
  Child child(argv({"card", "--wait"}), dir);
  const Result r = child.finish(std::chrono::seconds(20));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("card request: no response from the reader (-132)"), std::string::npos)
      << r.err;
}

TEST_F(Cli, CardWaitReturnsWhenACardComes) {
  sim.remove_card();
  Child child(argv({"card", "--wait", "--timeout", "60"}), dir);
  // Until the tool has been waiting for a while: the five exchanges of its
  // start, then asks for a card, each refused. Counted, not slept for, so
  // that a slow start on a busy machine cannot let the card come first.
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (!child.done() && sim.counters().requests < 10 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(sim.counters().requests, 10u) << "the tool never asked for a card";
  EXPECT_FALSE(child.done()) << "returned before any card was there";
  sim.insert_card();
  const Result r = child.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("serial:"), std::string::npos) << r.out;
}

TEST_F(Cli, DumpImageMatchesTheCardByteForByte) {
  const Bytes card = patterned_image();
  ASSERT_TRUE(sim.load_image(card));
  const std::string file = dir + "/card.bin";
  const Result r = run({"dump", "-o", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_bytes(file), sim.image());
  EXPECT_EQ(sim.image(), card) << "a dump changed the card";
  // The image carries the card's keys: for its owner's eyes only.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The screen shows every block with its ASCII column and each sector's key.
  EXPECT_NE(r.out.find("sector 15: key A"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("64 of 64 blocks read"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("|"), std::string::npos);
}

TEST_F(Cli, DumpOfAFourKCard) {
  velkar::sim::Options o;
  o.four_k = true;
  velkar::sim::Simulator big(o);
  ASSERT_TRUE(big.start());
  Bytes card = big.image();
  ASSERT_EQ(card.size(), 4096u);
  for (int b = 128; b < 256; ++b) {  // the sectors of 16 blocks
    if (b % 16 == 15) continue;
    for (int i = 0; i < 16; ++i) card[static_cast<std::size_t>(b * 16 + i)] = pattern(b, i);
  }
  ASSERT_TRUE(big.load_image(card));
  const std::string file = dir + "/4k.bin";
  const Result r = run({"--device", big.slave_path(), "--4k", "dump", "-o", file}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_bytes(file), card);
  EXPECT_NE(r.out.find("sector 39: key A"), std::string::npos);
  EXPECT_NE(r.out.find("256 of 256 blocks read"), std::string::npos);
}

TEST_F(Cli, ProgressBarOnATerminalOnly) {
  const Result piped = run({"dump"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err.find("dumping ["), std::string::npos) << piped.err;

  // The same run with stdout and stderr on a terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string tty = ::ptsname(master);
  const std::string cmd =
      "exec '" + std::string(VELKAR_TOOL) + "' --device '" + device + "' dump >'" + tty + "' 2>&1";
  Child child({"/bin/sh", "-c", cmd}, dir);
  std::string seen;
  const auto until = Clock::now() + std::chrono::seconds(60);
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  while (Clock::now() < until) {
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
    if (child.done() && n <= 0) break;
    if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(master);
  EXPECT_EQ(child.finish().status, 0);
  EXPECT_NE(seen.find("dumping ["), std::string::npos) << seen;
  EXPECT_NE(seen.find("16/16"), std::string::npos) << seen;
}

TEST_F(Cli, DumpNeverOverwritesWithoutForce) {
  const std::string file = dir + "/card.bin";
  write_bytes(file, Bytes{1, 2, 3});
  const Result r = run({"dump", "-o", file});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
  EXPECT_EQ(read_bytes(file), (Bytes{1, 2, 3}));

  const Result f = run({"dump", "-o", file, "--force"});
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(read_bytes(file), sim.image());
}

TEST_F(Cli, DumpReportsSectorsNoKeyOpensAndLeavesThemZero) {
  Bytes card = patterned_image();
  const int trailer = 2 * 4 + 3;  // sector 2
  for (int i = 0; i < 6; ++i) card[static_cast<std::size_t>(trailer * 16 + i)] = 0xA0;
  for (int i = 10; i < 16; ++i) card[static_cast<std::size_t>(trailer * 16 + i)] = 0xB0;
  ASSERT_TRUE(sim.load_image(card));

  // A raw image cannot say "not read": an incomplete dump writes none.
  const std::string file = dir + "/partial.bin";
  const Result r = run({"dump", "-o", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("4 of 64 blocks unreadable"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nothing written"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("sector 2: no key fits"), std::string::npos) << r.out;
  EXPECT_FALSE(std::ifstream(file).good()) << "an incomplete raw image was written";
  EXPECT_EQ(run({"dump", "-o", file, "--partial"}).status, 2);

  // --partial keeps what was read in JSON, the rest marked unknown.
  const std::string partial = dir + "/partial.json";
  const Result p = run({"dump", "-o", partial, "--partial"});
  EXPECT_EQ(p.status, 1);
  const std::string doc = read_file(partial);
  EXPECT_EQ(json(doc,
                 "(d['complete'], d['blocks']['8'], d['blocks']['11'], "
                 "d['sectors']['2']['key_a'], d['blocks']['12'] is None)"),
            "(False, None, None, None, False)");

  // Under --json the partial result is one document that says so.
  const Result j = run({"--json", "dump"});
  EXPECT_EQ(j.status, 1);
  EXPECT_EQ(json(j.out, "(d['ok'], d['blocks_read'], d['sectors'][2]['key'])"),
            "(False, 60, None)");

  // With a key file that holds both keys the whole card comes out.
  const std::string keys = dir + "/keys.txt";
  std::ofstream(keys) << "# keys of the test card\n\nffffffffffff  # transport\nA0A0A0A0A0A0\n";
  const std::string full = dir + "/full.bin";
  const Result k = run({"dump", "--keys", keys, "-o", full});
  ASSERT_EQ(k.status, 0) << k.err;
  EXPECT_EQ(read_bytes(full), card);
}

TEST_F(Cli, RestoreThenDumpGivesTheImage) {
  const Bytes image = patterned_image();
  const std::string in = dir + "/in.bin";
  write_bytes(in, image);
  const Result r = run({"restore", in});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("47 blocks written and verified"), std::string::npos) << r.out;
  EXPECT_EQ(sim.image(), image);

  const std::string back = dir + "/back.bin";
  const Result d = run({"dump", "-o", back});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(read_bytes(back), image);
}

TEST_F(Cli, RestoreLeavesBlockZeroAndTrailersUnlessAll) {
  const Bytes before = sim.image();
  Bytes image = patterned_image();
  // New keys for sector 1 in the image's trailer.
  for (int i = 0; i < 6; ++i) image[static_cast<std::size_t>(7 * 16 + i)] = 0x11;
  for (int i = 10; i < 16; ++i) image[static_cast<std::size_t>(7 * 16 + i)] = 0x22;
  const std::string in = dir + "/in.bin";
  write_bytes(in, image);

  ASSERT_EQ(run({"restore", in}).status, 0);
  Bytes card = sim.image();
  EXPECT_TRUE(std::equal(card.begin() + 7 * 16, card.begin() + 8 * 16, before.begin() + 7 * 16))
      << "a trailer was written without --all";

  const Result all = run({"restore", "--all", in});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(sim.image(), image);
}

TEST_F(Cli, ValueOperations) {
  struct Step {
    std::vector<std::string> args;
    std::string block_value;  // "block N = V" expected on stdout
  };
  const Step steps[] = {
      {{"value", "init", "5", "100"}, "block 5 = 100"},
      {{"value", "get", "5"}, "block 5 = 100"},
      {{"value", "inc", "5", "25"}, "block 5 = 125"},
      {{"value", "dec", "5", "30"}, "block 5 = 95"},
      {{"value", "restore", "5", "--to", "6"}, "block 6 = 95"},
      {{"value", "init", "4", "-7"}, "block 4 = -7"},
      {{"value", "transfer", "6", "--from", "4"}, "block 6 = -7"},
      {{"value", "get", "5"}, "block 5 = 95"},
  };
  for (const Step& s : steps) {
    const Result r = run(s.args);
    EXPECT_EQ(r.status, 0) << s.args[1] << ": " << r.err;
    EXPECT_NE(r.out.find(s.block_value), std::string::npos) << s.args[1] << ": " << r.out;
  }
  const Result j = run({"--json", "value", "get", "6"});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(json(j.out, "d['value']"), "-7");

  // A block that is not in value format is refused by the card.
  const Result bad = run({"value", "get", "8"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("(1)"), std::string::npos) << bad.err;
}

TEST_F(Cli, ReadAndWriteWithKeys) {
  const Result w = run({"write", "4", "00112233445566778899aabbccddeeff"});
  ASSERT_EQ(w.status, 0) << w.err;
  const Bytes card = sim.image();
  EXPECT_EQ(Bytes(card.begin() + 64, card.begin() + 80),
            (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC,
                   0xDD, 0xEE, 0xFF}));
  const Result r = run({"--json", "read", "4", "5", "--key", "FFFFFFFFFFFF"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json(r.out, "d['blocks'][0]['data']"), "00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(json(r.out, "d['blocks'][1]['block']"), "5");
}

TEST_F(Cli, WrongKeyFailsWithTheCode) {
  const Bytes before = sim.image();
  const Result r = run({"read", "4", "--key", "A1A2A3A4A5A6"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("authentication of sector 1 failed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(1)"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;

  const Result w = run({"write", "4", std::string(32, '5'), "--key", "A1A2A3A4A5A6"});
  EXPECT_EQ(w.status, 1);
  EXPECT_EQ(sim.image(), before);

  // Key B of a fresh card is readable and so opens nothing.
  const Result b = run({"read", "4", "--key-b"});
  EXPECT_EQ(b.status, 1);
  EXPECT_NE(b.err.find("(-128)"), std::string::npos) << b.err;
}

TEST_F(Cli, BadInputIsAUsageErrorAndWritesNothing) {
  const std::string image_1k = dir + "/ok.bin";
  write_bytes(image_1k, sim.image());
  const std::string short_image = dir + "/short.bin";
  write_bytes(short_image, Bytes(1000, 0));
  Bytes bad_access = sim.image();
  bad_access[7 * 16 + 6] = 0x00;  // access bytes that do not match their inverse
  const std::string bad_access_image = dir + "/bad-access.bin";
  write_bytes(bad_access_image, bad_access);
  const std::string bad_keys = dir + "/bad-keys.txt";
  std::ofstream(bad_keys) << "FFFFFFFFFFFF\nFFFFFFFFFFF\n";

  const std::string data(32, '1');
  const std::vector<std::vector<std::string>> cases = {
      {"write", "64", data},  // block out of range
      {"write", "-1", data},
      {"write", "x", data},
      {"write", "4", std::string(30, '1')},                             // too short
      {"write", "4", std::string(34, '1')},                             // too long
      {"write", "4", std::string(31, '1') + "G"},                       // not a hex digit
      {"write", "4", data, "--key", "FFFFFFFFFFF"},                     // key too short
      {"write", "4", data, "--key", "FFFFFFFFFFFZ"},                    // key not hex
      {"write", "4", data, "--keys", dir + "/missing.txt"},             // missing key file
      {"write", "4", data, "--keys", bad_keys},                         // malformed key file
      {"write", "7", "00000000000000000000000000000000", "--trailer"},  // bad access bytes
      {"write", "7", "FFFFFFFFFFFFFF078069FFFFFFFFFFFF"},  // a trailer without --trailer
      {"write", "4", data, "--trailer"},                   // --trailer on a data block
      {"write", "4", data, "--irreversible"},              // --irreversible without --trailer
      {"write", "0", "01020304050000000000000000000000"},  // block 0 with a wrong check byte
      {"read", "64"},
      {"restore", dir + "/missing.bin"},  // missing file
      {"restore", short_image},           // wrong size
      {"restore", "--all", bad_access_image},
      {"restore", "--zero-keys", bad_access_image},  // --zero-keys without --all
      {"value", "init", "7", "1"},                   // a trailer
      {"value", "init", "4", "99999999999"},
      {"value", "transfer", "5"},  // nothing would fill the transfer buffer
      {"beep", "70000"},
      {"calc-key", "4294967296"},
      {"--baud", "4800", "card"},
      {"--port", "1", "card"},  // two readers named
      {"frobnicate"},
  };
  const Bytes before = sim.image();
  for (const auto& c : cases) {
    const Result r = run(c);
    std::string line;
    for (const auto& a : c) line += a + " ";
    EXPECT_EQ(r.status, 2) << line << "\n" << r.err;
    EXPECT_FALSE(r.err.empty()) << line;
    // Refused before the reader was even spoken to.
    EXPECT_EQ(sim.counters().requests, 0u) << line;
  }
  EXPECT_EQ(sim.image(), before);
  // The message says what is wrong.
  EXPECT_NE(run({"write", "4", std::string(31, '1') + "G"})
                .err.find("'G' at position 32 is not a hex digit"),
            std::string::npos);
  EXPECT_NE(run({"read", "64"}).err.find("out of range (0 to 63)"), std::string::npos);
}

TEST_F(Cli, NoReaderAtTheDevice) {
  // A pseudo-terminal that nobody answers on.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string silent = ::ptsname(master);
  const Result r = run({"--device", silent, "card"}, false);
  ::close(master);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot reach a reader at " + silent), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(-130)"), std::string::npos) << r.err;

  const Result missing = run({"--json", "--device", dir + "/no-such-tty", "info"}, false);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("(-130)"), std::string::npos) << missing.err;
  EXPECT_EQ(json(missing.out, "d['ok']"), "False");
  EXPECT_EQ(json(missing.out, "d['code']"), "-130");
}

TEST_F(Cli, ReaderFailuresAreNamedWithTheirCodes) {
  using velkar::sim::Fault;
  using velkar::sim::FaultKind;
  sim.inject(0x07, Fault{FaultKind::Silence, 0});  // every block read goes unanswered
  const Result silent = run({"read", "4"});
  EXPECT_EQ(silent.status, 1);
  EXPECT_NE(silent.err.find("reading block 4: no response from the reader (-132)"),
            std::string::npos)
      << silent.err;
  sim.clear_faults();

  // A damaged answer that is not sent again stands, named by its code; the
  // tool's own retry (on by default) takes the block on the second try.
  sim.inject(0x07, Fault{FaultKind::BadCheck, 0}, 1);
  const Result damaged = run({"--retries", "0", "read", "4"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.err.find("(-128)"), std::string::npos) << damaged.err;
  sim.inject(0x07, Fault{FaultKind::BadCheck, 0}, 1);
  const Result retried = run({"read", "4"});
  EXPECT_EQ(retried.status, 0) << retried.err;

  // One refused write: the rest of the restore goes on, and the run fails.
  const std::string in = dir + "/in.bin";
  write_bytes(in, patterned_image());
  sim.inject(0x08, Fault{FaultKind::ErrorStatus, 0}, 1);
  const Result restore = run({"--retries", "0", "restore", in});
  EXPECT_EQ(restore.status, 1);
  EXPECT_NE(restore.err.find("block 1: write refused"), std::string::npos) << restore.err;
  EXPECT_NE(restore.out.find("46 blocks written and verified"), std::string::npos) << restore.out;

  // Every written block is read back: a read-back that fails fails the run.
  // Sector 0's reads are its trailer's (its access conditions), block 1's
  // comparison with the image (a refusal leaves it to the write), then
  // block 1's read-back: the third is refused.
  sim.inject(0x07, Fault{FaultKind::None, 0}, 1);
  sim.inject(0x07, Fault{FaultKind::None, 0}, 1);
  sim.inject(0x07, Fault{FaultKind::ErrorStatus, 0}, 1);
  const Result unverified = run({"--retries", "0", "restore", in});
  EXPECT_EQ(unverified.status, 1) << unverified.out;
  EXPECT_NE(unverified.err.find("block 1: written, but does not read back"), std::string::npos)
      << unverified.err;
}

TEST_F(Cli, KeyValuesAreNeverPrinted) {
  const std::string key = "A0A1A2A3A4A5";
  const auto shown = [&](const std::string& text) {
    return text.find(key) != std::string::npos ||
           text.find("A0 A1 A2 A3 A4 A5") != std::string::npos;
  };
  const Result w = run({"--json", "write", "7", key + "FF078069FFFFFFFFFFFF", "--trailer"});
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_FALSE(shown(w.out)) << w.out;
  const std::string keys = dir + "/keys.txt";
  std::ofstream(keys) << "FFFFFFFFFFFF\n" << key << "\n";
  const std::string image = dir + "/keyed.bin";
  for (const bool as_json : {false, true}) {
    std::vector<std::string> args{"dump", "--keys", keys, "-o", image, "--force"};
    if (as_json) args.insert(args.begin(), "--json");
    const Result d = run(args);
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_FALSE(shown(d.out)) << d.out;
    EXPECT_FALSE(shown(d.err)) << d.err;
  }
  // The image, for restoring the card, has the key that opened the sector.
  const Bytes written = read_bytes(image);
  ASSERT_EQ(written.size(), 1024u);
  EXPECT_EQ(Bytes(written.begin() + 7 * 16, written.begin() + 7 * 16 + 6),
            (Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
}

TEST_F(Cli, OutputThatCannotBeWrittenFailsTheRun) {
  for (const auto& args : {std::vector<std::string>{"card"}, {"--json", "read", "4"}}) {
    const Result r = Child(argv(args), dir, "/dev/full").finish();
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find("cannot write the output"), std::string::npos) << r.err;
  }
}

TEST_F(Cli, JsonEvenForAUsageError) {
  // --json after the word that fails to parse, and before it.
  for (const auto& args :
       {std::vector<std::string>{"read", "--json"}, {"--json", "--baud", "4800", "card"}}) {
    const Result r = run(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(json(r.out, "d['ok']"), "False") << r.out;
    EXPECT_FALSE(json(r.out, "d['error']").empty());
  }
}

TEST_F(Cli, RestoreSaysWhyASectorWasNotWritten) {
  using velkar::sim::Fault;
  using velkar::sim::FaultKind;
  const std::string in = dir + "/in.bin";
  write_bytes(in, patterned_image());
  // Sector 0's authentication is refused once; taking the card up again for
  // the next try fails too (the first request, the run's own, goes through).
  sim.inject(0x09, Fault{FaultKind::ErrorStatus, 0}, 1);
  sim.inject(0x02, Fault{FaultKind::None, 0}, 1);
  sim.inject(0x02, Fault{FaultKind::ErrorStatus, 0}, 1);
  const Result r = run({"--retries", "0", "restore", in});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("block 1: not written: no card in the field"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("no key fits"), std::string::npos) << r.err;
}

TEST_F(Cli, JsonOutputParses) {
  const Result info = run({"--json", "info"});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(json(info.out, "d['library']"), "ZAV_K8LIB_V3.00");
  EXPECT_EQ(json(info.out, "d['found_baud']"), "9600");
  EXPECT_EQ(json(info.out, "len(d['status'])"), "28");

  const Result dump = run({"--json", "dump"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(json(dump.out, "d['blocks_read']"), "64");
  EXPECT_EQ(json(dump.out, "len(d['sectors'])"), "16");
  // The trailer as the card gives it: key A reads as zeros and is not filled in.
  EXPECT_EQ(json(dump.out, "d['sectors'][0]['blocks'][3]['data']"),
            "000000000000FF078069FFFFFFFFFFFF");

  const Result calc = run({"--json", "calc-key", "0x04030201"}, false);
  ASSERT_EQ(calc.status, 0) << calc.err;
  EXPECT_EQ(json(calc.out, "d['key']"), "040A02080006");

  const Result disp = run({"--json", "display", "12.5"});
  ASSERT_EQ(disp.status, 0) << disp.err;
  EXPECT_EQ(json(disp.out, "d['ok']"), "True");
}

TEST_F(Cli, InfoAtTheSecondRate) {
  const Result r = run({"--baud", "19200", "info"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("ZAV_K8LIB_V3.00"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("line rate:  19200 baud"), std::string::npos) << r.out;
  EXPECT_EQ(sim.baud(), 19200);
  // The reader now listens at 19200: the next run finds it there.
  const Result again = run({"info"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("found at:   19200 baud"), std::string::npos) << again.out;
}

TEST_F(Cli, CalcKey) {
  // key[0] = (b0 + b1) ^ (b2 + b3) ... with b0..b3 = 01 02 03 04.
  const Result r = run({"calc-key", "67305985"}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "040A02080006\n");
  EXPECT_EQ(run({"calc-key", "0"}, false).out, "000000000000\n");
  // A number above 2^31 - 1 means the same four bytes as its negative twin.
  EXPECT_EQ(run({"calc-key", "4294967295"}, false).out, run({"calc-key", "-1"}, false).out);
}

TEST_F(Cli, ListenPrintsUnaskedFrames) {
  Child child(argv({"--json", "listen", "--count", "2", "--timeout", "60"}), dir);
  // Not before the five exchanges of the tool's start are over: a frame
  // that comes in the middle of one passes for its answer and fails the
  // start, and the more likely so the busier the machine.
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (!child.done() && sim.counters().requests < 5 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Then one frame every 300 ms until the tool has heard two.
  while (!child.done() && Clock::now() < until) {
    sim.send_unasked({0x11, 0x22, 0x33, 0x44});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const Result r = child.finish();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string first = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(json(first, "d['serial']"), "11223344");
  EXPECT_EQ(json(first, "d['serial_number']"), std::to_string(0x44332211));
}

TEST_F(Cli, BeepAndDisplay) {
  EXPECT_EQ(run({"beep", "200"}).status, 0);
  EXPECT_EQ(sim.last_beep(), 200);
  const Result d = run({"display", "12.5"});
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_NE(sim.display_text().find("12.5"), std::string::npos) << sim.display_text();
}

TEST_F(Cli, BuiltInSimulatorDumpsTheGivenImage) {
  sim.stop();  // this test uses the tool's own simulator
  const std::string in = dir + "/in.bin";
  const Bytes image = patterned_image();
  write_bytes(in, image);
  const std::string out = dir + "/out.bin";
  const Result r = run({"--sim", in, "dump", "-o", out}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_bytes(out), image);

  const Result fresh = run({"--sim", "card"}, false);
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  const Result after = run({"card", "--sim"}, false);  // global options after the subcommand
  EXPECT_EQ(after.status, 0) << after.err;
}

TEST_F(Cli, HelpAndVersion) {
  for (const char* sub : {"info", "card", "watch", "read", "write", "trailer", "dump", "restore",
                          "convert", "diff", "value", "beep", "display", "listen", "calc-key"}) {
    const Result r = run({sub, "--help"}, false);
    EXPECT_EQ(r.status, 0) << sub;
    EXPECT_NE(r.out.find("Usage"), std::string::npos) << sub << ": " << r.out;
  }
  const Result v = run({"value", "inc", "--help"}, false);
  EXPECT_EQ(v.status, 0);
  const Result version = run({"--version"}, false);
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.out.find("ZAV_K8LIB_V3.00"), std::string::npos) << version.out;
  EXPECT_EQ(run({}, false).status, 2);
}

// --trace and --trace-keys: every frame on stderr, decoded, key bytes
// masked unless asked for; what the command prints on stdout is unchanged.
struct TraceCase {
  const char* option;
  std::vector<std::string> shown;   // lines (or their starts) on stderr
  std::vector<std::string> absent;  // text that must not be there
};

TEST_F(Cli, TraceShowsEveryFrameKeysAsAsked) {
  const std::string trailer_read = "-> A7 02 07 07 A5  read block=0x07";
  const TraceCase cases[] = {
      {"--trace",
       {"-> A7 09 05 00 01 ** ** ** ** ** ** **  load_key mode=0x00 sector=0x01 key=************",
        "<- A7 12 00 07 ** ** ** ** ** ** FF 07 80 69 ** ** ** ** ** ** **  status=ok"},
       {"FF FF FF FF FF FF", "key=FFFFFFFFFFFF", " AA  load_key"}},
      {"--trace-keys",
       {"-> A7 09 05 00 01 FF FF FF FF FF FF AA  load_key mode=0x00 sector=0x01 key=FFFFFFFFFFFF",
        "<- A7 12 00 07 00 00 00 00 00 00 FF 07 80 69 FF FF FF FF FF FF A3  status=ok"},
       {"**"}},
  };
  const Result plain = run({"read", "7"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err.find("trace"), std::string::npos) << plain.err;
  for (const TraceCase& c : cases) {
    const Result r = run({c.option, "read", "7"});
    ASSERT_EQ(r.status, 0) << c.option << r.err;
    EXPECT_EQ(r.out, plain.out) << c.option;
    // The start's probes, the switch and the confirmations come first.
    EXPECT_NE(r.err.find("-> A7 03 13 30 30 B7  probe a=0x30 b=0x30"), std::string::npos);
    EXPECT_NE(r.err.find("-> A7 02 15 00 B0  baud_switch rate=0x00"), std::string::npos);
    std::size_t at = r.err.find(trailer_read);
    ASSERT_NE(at, std::string::npos) << c.option << r.err;
    for (const std::string& s : c.shown) {
      EXPECT_NE(r.err.find(s), std::string::npos) << c.option << ": " << s << "\n" << r.err;
    }
    // The answer is the line after the request.
    const std::size_t next = r.err.find('\n', at) + 1;
    EXPECT_NE(r.err.find(c.shown[1], next), std::string::npos) << r.err;
    EXPECT_LT(r.err.find(c.shown[1], next), r.err.find('\n', next)) << r.err;
    for (const std::string& s : c.absent) {
      EXPECT_EQ(r.err.find(s), std::string::npos) << c.option << ": " << s << "\n" << r.err;
    }
    // Each line: "trace <ms> ms  -> ..." or "... <- ...".
    std::size_t lines = 0;
    for (std::size_t p = 0; p < r.err.size(); p = r.err.find('\n', p) + 1) {
      EXPECT_EQ(r.err.compare(p, 6, "trace "), 0) << r.err.substr(p, 60);
      ++lines;
    }
    EXPECT_GT(lines, 10u);
  }
}

}  // namespace
