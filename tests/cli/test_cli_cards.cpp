// The tool's card images, keys, trailers and events, run as a program
// against the simulator: a key is never lost, every image format
// round-trips byte for byte, and the tool sees cards and readers come and
// go.
#include <algorithm>
#include <map>
#include <memory>
#include <sstream>

#include "tests/cli/cli_fixture.h"

namespace {

using namespace velkar_cli_test;
using velkar::sim::Fault;
using velkar::sim::FaultKind;

constexpr const char* kHiddenKeyA = "A0A1A2A3A4A5";

Bytes hex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

void set_block(Bytes& image, int block, const std::string& text) {
  const Bytes b = hex(text);
  std::copy(b.begin(), b.end(), image.begin() + block * 16);
}

bool contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// Runs the tool until the simulator has taken `requests` more requests,
// then holds it still while `sig` is sent, so that the signal lands
// mid-run however slowly this machine runs the tool.
Result interrupt_after(Child& child, velkar::sim::Simulator& sim, std::uint64_t requests, int sig,
                       bool* ended_first) {
  const std::uint64_t start = sim.counters().requests;
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (!child.done() && sim.counters().requests < start + requests && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(child.pid(), SIGSTOP);
  *ended_first = child.done();
  ::kill(child.pid(), sig);
  ::kill(child.pid(), SIGCONT);
  return child.finish();
}

// The lines `watch --json` printed, waited for until one holds `event`.
std::string wait_for_event(Child& watch, const std::string& event, std::size_t after) {
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until) {
    const std::string out = watch.out_so_far();
    if (out.find("\"event\":\"" + event + "\"", after) != std::string::npos) return out;
    if (watch.done()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return watch.out_so_far();
}

class CliCards : public Cli {
 protected:
  // The card of the issue: sector 1's trailer keeps key A hidden and its
  // access bits (7F 07 88) let key B (the transport key) open the sector
  // and write key A. A dump with the transport key opens it with key B only.
  Bytes key_b_only_card() {
    Bytes card = patterned_image();
    set_block(card, 7, std::string(kHiddenKeyA) + "7F078869FFFFFFFFFFFF");
    return card;
  }

  // Sectors with keys of their own: 2 (key A C0.., key B hidden), 5 (key A
  // D0.., key B E0.. hidden).
  Bytes keyed_card() {
    Bytes card = patterned_image();
    set_block(card, 11, "C0C1C2C3C4C5FF078069B0B1B2B3B4B5");
    set_block(card, 23, "D0D1D2D3D4D57F078869E0E1E2E3E4E5");
    return card;
  }
  std::string keyed_card_keys() {
    const std::string path = dir + "/card-keys.txt";
    std::ofstream(path) << "FFFFFFFFFFFF\nC0C1C2C3C4C5\nD0D1D2D3D4D5\nE0E1E2E3E4E5\n";
    return path;
  }
};

TEST_F(CliCards, KeyBOnlySectorDumpAndRestoreKeepEveryKey) {
  const Bytes card = key_b_only_card();
  ASSERT_TRUE(sim.load_image(card));

  // A raw image cannot say that key A is unknown: nothing is written.
  const std::string raw = dir + "/card.bin";
  const Result d = run({"dump", "-o", raw});
  EXPECT_EQ(d.status, 1);
  EXPECT_TRUE(contains(d.out, "sector 1: key B (default key); key A unknown")) << d.out;
  EXPECT_TRUE(contains(d.err, "sector 1: key A unknown")) << d.err;
  EXPECT_TRUE(contains(d.err, "nothing written")) << d.err;
  EXPECT_FALSE(std::ifstream(raw).good());

  // JSON marks it unknown; key B is the key that opened the sector.
  const std::string image = dir + "/card.json";
  const Result p = run({"dump", "-o", image, "--partial"});
  EXPECT_EQ(p.status, 1) << p.err;
  const std::string doc = read_file(image);
  EXPECT_EQ(json(doc, "(d['complete'], d['sectors']['1']['key_a'], d['sectors']['1']['key_b'])"),
            "(False, None, 'FFFFFFFFFFFF')");
  EXPECT_EQ(json(doc, "d['sectors']['1']['access']['7']"),
            "key-a-write=B access-read=AB access-write=B key-b-read=- key-b-write=B");
  // Such an image becomes no raw image either.
  EXPECT_EQ(run({"convert", image, raw}, false).status, 2);

  // Restore leaves that trailer alone and says so; every other block goes on.
  const Result r = run({"restore", "--all", image});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "block 7: trailer not written: key A unknown")) << r.err;
  EXPECT_EQ(sim.image(), card) << "the card changed";

  // With key A given, the trailer is written with it: the card keeps its keys.
  const Result k = run({"restore", "--all", image, "--key", kHiddenKeyA});
  EXPECT_EQ(k.status, 0) << k.err;
  EXPECT_EQ(sim.image(), card);
  EXPECT_FALSE(contains(k.out + k.err, kHiddenKeyA));

  // And a dump that is given key A is complete: the raw image is the card.
  const Result full = run({"dump", "-o", raw, "--key", kHiddenKeyA, "--key", "FFFFFFFFFFFF"});
  EXPECT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(read_bytes(raw), card);
}

// One case a format, each about one dump, a restore and a dump again:
// most of its time is the wrong keys the search meets, a second each.
class CliCardFormats : public CliCards, public ::testing::WithParamInterface<std::string> {};

TEST_P(CliCardFormats, RoundTripsThroughConvertAndThroughACard) {
  const Bytes card = keyed_card();
  ASSERT_TRUE(sim.load_image(card));
  const std::string keys = keyed_card_keys();
  const std::string from = GetParam();
  const std::string file = dir + "/card." + from;
  const Result d = run({"dump", "--keys", keys, "-o", file});
  ASSERT_EQ(d.status, 0) << from << ": " << d.err;
  if (from == "bin" || from == "mfd") {
    EXPECT_EQ(read_bytes(file), card);
  } else if (from == "json") {
    EXPECT_EQ(json(read_file(file), "d['sectors']['5']['key_b']"), "E0E1E2E3E4E5");
  }

  for (const std::string to : {"bin", "mfd", "eml", "json"}) {
    if (from == to) continue;
    const std::string there = dir + "/" + from + "-to." + to;
    const std::string back = dir + "/" + from + "-" + to + "-back." + from;
    ASSERT_EQ(run({"convert", file, there}, false).status, 0) << from << " to " << to;
    ASSERT_EQ(run({"convert", there, back}, false).status, 0) << to << " to " << from;
    EXPECT_EQ(read_file(back), read_file(file)) << from << " through " << to;
    // What convert made is the card too.
    const std::string raw = dir + "/" + from + "-" + to + ".bin";
    ASSERT_EQ(run({"convert", there, raw}, false).status, 0) << to << " to bin";
    EXPECT_EQ(read_bytes(raw), card) << from << " through " << to;
  }

  // Through a fresh card: restored with every trailer, dumped again.
  velkar::sim::Simulator fresh;
  ASSERT_TRUE(fresh.start());
  const Result r = run({"--device", fresh.slave_path(), "restore", "--all", file}, false);
  ASSERT_EQ(r.status, 0) << from << ": " << r.err;
  EXPECT_EQ(fresh.image(), card) << from;
  const std::string again = dir + "/again." + from;
  const Result a =
      run({"--device", fresh.slave_path(), "dump", "--keys", keys, "-o", again}, false);
  ASSERT_EQ(a.status, 0) << from << ": " << a.err;
  EXPECT_EQ(read_file(again), read_file(file)) << from;
}

INSTANTIATE_TEST_SUITE_P(Formats, CliCardFormats, ::testing::Values("bin", "mfd", "eml", "json"),
                         [](const ::testing::TestParamInfo<std::string>& format) {
                           return format.param;
                         });

TEST_F(CliCards, DiffSaysWhichPartOfATrailerDiffersNeverTheKey) {
  const Bytes card = keyed_card();
  const std::string bin = dir + "/card.bin", doc = dir + "/card.json";
  write_bytes(bin, card);
  ASSERT_EQ(run({"convert", bin, doc}, false).status, 0);
  EXPECT_EQ(run({"diff", bin, doc}, false).status, 0);

  // Two images that differ in a data block and in a trailer's key A: the
  // trailer by its part, never by the key's value.
  Bytes other = card;
  set_block(other, 4, std::string(32, '9'));
  set_block(other, 11, "C9C1C2C3C4C5FF078069B0B1B2B3B4B5");
  const std::string changed = dir + "/changed.bin";
  write_bytes(changed, other);
  const Result d = run({"--json", "diff", doc, changed}, false);
  EXPECT_EQ(d.status, 1) << d.err;
  EXPECT_EQ(json(d.out, "[(x['block'], x['parts']) for x in d['differences']]"),
            "[(4, ['data']), (11, ['key A'])]");
  const Result h = run({"diff", bin, changed}, false);
  EXPECT_TRUE(contains(h.out, "block 11: key A")) << h.out;
  EXPECT_FALSE(contains(h.out, "C9C1C2") || contains(h.out, "C9 C1 C2")) << h.out;
}

TEST_F(CliCards, MalformedImagesAreRefusedWithTheirLineOrField) {
  std::string eml;
  for (int b = 0; b < 64; ++b) eml += std::string(32, b == 2 ? 'A' : '0') + "\n";
  const std::string good_json = [&] {
    const std::string f = dir + "/good.eml";
    std::ofstream(f) << eml;
    EXPECT_EQ(run({"convert", f, dir + "/good.json"}, false).status, 0);
    return read_file(dir + "/good.json");
  }();
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    std::string name, text, message;
  };
  std::string bad_char = eml;
  bad_char[2 * 33 + 5] = 'G';  // line 3
  std::string escape_char = eml;
  escape_char[2 * 33 + 5] = '\x1B';  // shown escaped, never sent to the terminal as it is
  const Case cases[] = {
      {"bad.eml", bad_char, "bad.eml line 3: 'G' at position 6 is not a hex digit"},
      {"escape.eml", escape_char, "escape.eml line 3: '\\x1B' at position 6 is not a hex digit"},
      {"short-line.eml", replaced(eml, std::string(32, 'A'), "AAAA"), "line 3: a block is 32"},
      {"63.eml", eml.substr(33), "63 blocks; a card image has 64 or 256"},
      {"syntax.json", replaced(good_json, "\"size\": 1024,", "\"size\": 1024,,"),
       "syntax.json line 7"},
      {"no-block.json", replaced(good_json, "\"5\": \"", "\"x5\": \""),
       "field blocks.5 is missing"},
      {"key.json", replaced(good_json, "\"key_a\": \"000000000000\"", "\"key_a\": \"0000\""),
       "field sectors.0.key_a: expected 12 hex digits"},
      {"block.json", replaced(good_json, "\"1\": \"0000", "\"1\": \"000Z"),
       "field blocks.1: 'Z' at position 4"},
      {"utf8.json",
       replaced(good_json, "\"1\": \"0000",
                "\"1\": \"\xFF"
                "000"),
       "not JSON: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last "
       "read: '\"\\xFF'"},
      {"serial.json", replaced(good_json, "\"answer_byte\": 0", "\"answer_byte\": 300"),
       "field card.answer_byte"},
      {"short.bin", std::string(1000, '\0'), "1000 bytes; a card image has 1024 or 4096"},
      // Numbers the parser cannot hold are refused with no place in the
      // text of their own: the field names them.
      {"huge.json", replaced(good_json, "\"answer_byte\": 0", "\"answer_byte\": 1E400"),
       "huge.json: field card.answer_byte: number overflow parsing '1E400'"},
      {"huge-block.json",
       replaced(good_json, "\"1\": \"" + std::string(32, '0') + "\"", "\"1\": -1e999"),
       "huge-block.json: field blocks.1: number overflow parsing '-1e999'"},
  };
  for (const Case& c : cases) {
    const std::string path = dir + "/" + c.name;
    std::ofstream(path, std::ios::binary) << c.text;
    ASSERT_NE(c.text, c.name.find(".json") != std::string::npos ? good_json : eml) << c.name;
    for (const auto& args : {std::vector<std::string>{"restore", "--all", path},
                             std::vector<std::string>{"convert", path, dir + "/out.json"}}) {
      const Result r = run(args);
      EXPECT_EQ(r.status, 2) << c.name << " " << args[0] << ": " << r.err;
      EXPECT_TRUE(contains(r.err, c.message)) << c.name << ": " << r.err;
    }
  }
  EXPECT_EQ(sim.counters().requests, 0u) << "a malformed image reached the reader";
  EXPECT_FALSE(std::ifstream(dir + "/out.json").good());
}

TEST_F(CliCards, FourKCardIsToldByItsAnswerByte) {
  velkar::sim::Options o;
  o.four_k = true;
  velkar::sim::Simulator big(o);
  ASSERT_TRUE(big.start());
  const std::string image = dir + "/4k.json";
  const Result d = run({"--device", big.slave_path(), "dump", "-o", image}, false);
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_TRUE(contains(d.out, "4 KiB, 40 sectors")) << d.out;
  EXPECT_TRUE(contains(d.out, "256 of 256 blocks read")) << d.out;
  EXPECT_EQ(json(read_file(image), "(d['size'], len(d['blocks']))"), "(4096, 256)");
  // The access of a 16-block sector is given for its groups of five.
  EXPECT_TRUE(contains(d.out, "blocks 128-132: read=AB")) << d.out;

  // A 1 KiB image on the 4 KiB card: refused before any write.
  const std::string small = dir + "/1k.bin";
  write_bytes(small, patterned_image());
  const Bytes before = big.image();
  const Result r = run({"--device", big.slave_path(), "restore", small}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "is a 1 KiB image, but the card is a 4 KiB card")) << r.err;
  EXPECT_EQ(big.image(), before);
  // And with the size named, before the reader is even asked.
  EXPECT_EQ(run({"--device", big.slave_path(), "--4k", "restore", small}, false).status, 2);
}

TEST_F(CliCards, TrailerBuilderOutputAuthenticatesAsIntended) {
  const std::string key_a = "112233445566", key_b = "A1B2C3D4E5F6";
  const Result t = run({"--json", "trailer", "--key-a", key_a, "--key-b", key_b, "--data",
                        "read=AB write=B increment=- decrement=-", "--trailer-access",
                        "key-a-write=B access-read=AB access-write=B key-b-read=- key-b-write=B"},
                       false);
  ASSERT_EQ(t.status, 0) << t.err;
  const std::string trailer = json(t.out, "d['trailer']");
  EXPECT_EQ(trailer, key_a + "78778869" + key_b);

  // A trailer is written only with --trailer, which shows what it sets.
  EXPECT_EQ(run({"write", "7", trailer}).status, 2);
  const Result w = run({"write", "7", trailer, "--trailer"});
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_TRUE(contains(w.out, "key A       " + key_a)) << w.out;
  EXPECT_TRUE(contains(w.out, "key B       " + key_b)) << w.out;
  EXPECT_TRUE(contains(w.out, "block 4: read=AB write=B increment=- decrement=-")) << w.out;

  const std::string data(32, '7');
  EXPECT_EQ(run({"read", "4"}).status, 1) << "the transport key still opens sector 1";
  EXPECT_EQ(run({"read", "4", "--key", key_a}).status, 0);
  EXPECT_EQ(run({"write", "4", data, "--key", key_a}).status, 1) << "key A may not write";
  const Result b = run({"write", "4", data, "--key", key_b, "--key-b"});
  EXPECT_EQ(b.status, 0) << b.err;
  const Bytes after = sim.image();
  EXPECT_EQ(Bytes(after.begin() + 64, after.begin() + 80), Bytes(16, 0x77));

  // Words that no condition allows, or that leave a right out, are refused.
  for (const std::string& words :
       {std::string("read=A write=B increment=- decrement=-"), std::string("read=AB write=B"),
        std::string("read=AB write=B increment=- decrement=- read=B"),
        std::string("read=AB write=C increment=- decrement=-")}) {
    const Result r = run({"trailer", "--key-a", key_a, "--key-b", key_b, "--data", words}, false);
    EXPECT_EQ(r.status, 2) << words;
  }
}

// Trailer conditions under which nobody may write the access bits again
// are built and written only with --irreversible; every other condition as
// before. Each row: the condition in words, whether it is final, whether
// the keys are final with it.
TEST_F(CliCards, TrailerConditionsNoKeyCanUndoNeedIrreversible) {
  struct Row {
    const char* words;
    bool permanent, keys_fixed;
  };
  const Row rows[] = {
      {"key-a-write=A access-read=A access-write=- key-b-read=A key-b-write=A", true, false},
      {"key-a-write=A access-read=A access-write=A key-b-read=A key-b-write=A", false, false},
      {"key-a-write=- access-read=A access-write=- key-b-read=A key-b-write=-", true, true},
      {"key-a-write=B access-read=AB access-write=B key-b-read=- key-b-write=B", false, false},
      {"key-a-write=B access-read=AB access-write=- key-b-read=- key-b-write=B", true, false},
      {"key-a-write=- access-read=AB access-write=B key-b-read=- key-b-write=-", false, false},
      {"key-a-write=- access-read=AB access-write=- key-b-read=- key-b-write=-", true, true},
  };
  const std::vector<std::string> build{"trailer", "--key-a",      "FFFFFFFFFFFF",
                                       "--key-b", "FFFFFFFFFFFF", "--trailer-access"};
  std::string final_trailer;
  for (const Row& row : rows) {
    auto args = build;
    args.push_back(row.words);
    const Result r = run(args, false);
    EXPECT_EQ(r.status, row.permanent ? 2 : 0) << row.words << "\n" << r.err;
    EXPECT_EQ(contains(r.err, "no key could ever change this trailer's conditions again"),
              row.permanent)
        << row.words << "\n"
        << r.err;
    EXPECT_EQ(contains(r.err, "key A and key B (key-a-write=- key-b-write=-)"), row.keys_fixed)
        << row.words << "\n"
        << r.err;
    if (row.permanent) {
      EXPECT_TRUE(contains(r.err,
                           "the access conditions of every block of the sector "
                           "(access-write=-)"))
          << r.err;
      EXPECT_TRUE(contains(r.err, "would stay as set for good")) << r.err;
      EXPECT_TRUE(contains(r.err, "trailer: " + std::string(row.words))) << r.err;
      EXPECT_TRUE(contains(r.err, "give --irreversible")) << r.err;
      EXPECT_TRUE(r.out.empty()) << r.out;
    }
    args.insert(args.begin(), "--json");
    args.push_back("--irreversible");
    const Result given = run(args, false);
    EXPECT_EQ(given.status, 0) << row.words << "\n" << given.err;
    if (row.permanent && final_trailer.empty()) final_trailer = json(given.out, "d['trailer']");
  }

  // The same trailer as data for write --trailer: refused before the
  // reader is asked, then written when meant.
  ASSERT_EQ(final_trailer, "FFFFFFFFFFFFFF0F0069FFFFFFFFFFFF");
  const Bytes before = sim.image();
  const Result refused = run({"write", "7", final_trailer, "--trailer"});
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_TRUE(contains(refused.err, "--trailer: no key could ever change")) << refused.err;
  EXPECT_EQ(sim.counters().requests, 0u);
  EXPECT_EQ(sim.image(), before);
  const Result written = run({"write", "7", final_trailer, "--trailer", "--irreversible"});
  EXPECT_EQ(written.status, 0) << written.err;
  const Bytes after = sim.image();
  EXPECT_EQ(Bytes(after.begin() + 7 * 16, after.begin() + 8 * 16), hex(final_trailer));
}

// restore --all never writes a key of zeros unasked, nor a key it does not
// know: the card's key is kept where the card shows or accepts it, else the
// trailer is left as it is. The card's sector 1 has key A FFFFFFFFFFFF and
// key B B0B1B2B3B4B5, which no key tried opens; the image's block 4 differs,
// and is written in every case.
struct ZeroKeyCase {
  const char* name;
  std::string card_trailer;   // block 7 on the card
  std::string image_trailer;  // block 7 in the image
  bool key_b_unknown;         // the image is JSON with sector 1's key B null
  std::vector<std::string> extra;
  int status;
  std::string trailer_after;  // block 7 on the card afterwards
  std::string message;        // in stderr
};

// A failed case names itself, not its bytes.
void PrintTo(const ZeroKeyCase& c, std::ostream* os) { *os << c.name; }

class CliZeroKeys : public CliCards, public ::testing::WithParamInterface<ZeroKeyCase> {};

TEST_P(CliZeroKeys, RestoreAllWritesNoKeyItDoesNotKnow) {
  const ZeroKeyCase& c = GetParam();
  Bytes card = patterned_image();
  set_block(card, 7, c.card_trailer);
  ASSERT_TRUE(sim.load_image(card));
  Bytes image = card;
  set_block(image, 7, c.image_trailer);
  set_block(image, 4, std::string(32, '4'));
  std::string path = dir + "/image.bin";
  write_bytes(path, image);
  if (c.key_b_unknown) {
    const std::string json_path = dir + "/image.json";
    ASSERT_EQ(run({"convert", path, json_path}, false).status, 0);
    std::string doc = read_file(json_path);
    const std::string zero_b = "\"key_b\": \"000000000000\"";
    ASSERT_TRUE(contains(doc, zero_b));
    doc.replace(doc.find(zero_b), zero_b.size(), "\"key_b\": null");
    std::ofstream(json_path) << doc;
    path = json_path;
  }
  std::vector<std::string> args{"restore", "--all", path};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  const Result r = run(args);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_TRUE(contains(r.err, c.message)) << r.err;
  const Bytes after = sim.image();
  EXPECT_EQ(Bytes(after.begin() + 7 * 16, after.begin() + 8 * 16), hex(c.trailer_after));
  EXPECT_EQ(Bytes(after.begin() + 4 * 16, after.begin() + 5 * 16), Bytes(16, 0x44));
  // The card's own key B is never shown.
  EXPECT_FALSE(contains(r.out + r.err, "B0B1B2B3B4B5")) << r.out << r.err;
}

const std::string kCardB = "FFFFFFFFFFFFFF078069B0B1B2B3B4B5";    // key B readable with key A
const std::string kHiddenB = "FFFFFFFFFFFF7F078869B0B1B2B3B4B5";  // key B hidden

INSTANTIATE_TEST_SUITE_P(
    Cases, CliZeroKeys,
    ::testing::Values(
        ZeroKeyCase{"ZeroKeyBTheCardShows",
                    kCardB,
                    "FFFFFFFFFFFFFF078069000000000000",
                    false,
                    {},
                    0,
                    kCardB,
                    "sector 1: key B kept as the card has it (the image's is 000000000000"},
        ZeroKeyCase{"ZeroKeyBWarned",
                    kCardB,
                    "FFFFFFFFFFFFFF078069000000000000",
                    false,
                    {},
                    0,
                    kCardB,
                    "key B is 000000000000 in sectors 1; a raw image may hold zeros"},
        ZeroKeyCase{"ZeroKeyBWithZeroKeys",
                    kCardB,
                    "FFFFFFFFFFFFFF078069000000000000",
                    false,
                    {"--zero-keys"},
                    0,
                    "FFFFFFFFFFFFFF078069000000000000",
                    "(--zero-keys writes it)"},
        ZeroKeyCase{"ZeroKeyBTheCardHides",
                    kHiddenB,
                    "FFFFFFFFFFFF7F078869000000000000",
                    false,
                    {},
                    1,
                    kHiddenB,
                    "block 7: trailer not written: key B unknown (key B 000000000000 in the "
                    "image, not written without --zero-keys, and no key tried opens the sector "
                    "as it)"},
        ZeroKeyCase{"UnknownKeyBTheCardHides",
                    kHiddenB,
                    "FFFFFFFFFFFF7F078869000000000000",
                    true,
                    {},
                    1,
                    kHiddenB,
                    "block 7: trailer not written: key B unknown (not in the image, and no key "
                    "tried opens the sector as it)"},
        ZeroKeyCase{"ZeroKeyATheCardAccepts",
                    kCardB,
                    "000000000000FF078069B0B1B2B3B4B5",
                    false,
                    {},
                    0,
                    kCardB,
                    "sector 1: key A kept as the card has it"}),
    [](const ::testing::TestParamInfo<ZeroKeyCase>& p) { return std::string(p.param.name); });

TEST_F(CliCards, SavedKeysAndKeysFromAnImageOpenTheCard) {
  const Bytes card = keyed_card();
  ASSERT_TRUE(sim.load_image(card));
  const std::string saved = dir + "/saved.txt", image = dir + "/card.json";
  const Result d = run({"dump", "--keys", keyed_card_keys(), "--save-keys", saved, "-o", image});
  ASSERT_EQ(d.status, 0) << d.err;
  // Saved in the key-file format, which dump then reads back.
  const Result again = run({"dump", "--keys", saved});
  EXPECT_EQ(again.status, 0) << again.err;
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An image made for fresh keys cannot open sector 2; the dump's keys can.
  velkar::sim::Simulator fresh;
  const std::string plain = dir + "/plain.bin";
  Bytes plain_image = fresh.image();
  set_block(plain_image, 9, std::string(32, 'E'));
  write_bytes(plain, plain_image);
  const Result without = run({"restore", plain});
  EXPECT_EQ(without.status, 1);
  const Result with = run({"restore", plain, "--keys-from", image});
  EXPECT_EQ(with.status, 0) << with.err;
  const Bytes after = sim.image();
  EXPECT_EQ(Bytes(after.begin() + 9 * 16, after.begin() + 10 * 16), Bytes(16, 0xEE));
  // Keys are named by where they came from, never shown.
  for (const std::string& text : {d.out, d.err, without.err, with.out, with.err}) {
    EXPECT_FALSE(contains(text, "C0C1C2C3C4C5")) << text;
    EXPECT_FALSE(contains(text, "D0D1D2D3D4D5")) << text;
  }
  const std::string wrong_keys = dir + "/wrong.txt";
  std::ofstream(wrong_keys) << "B9B9B9B9B9B9\n";
  const Result wrong = run({"read", "8", "--key", "A1A2A3A4A5A6", "--keys", wrong_keys});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(
      contains(wrong.err, "could not open it as key A with key 1 given, key 1 of " + wrong_keys))
      << wrong.err;
}

TEST_F(CliCards, DumpStoppedMidwayWritesNothingUnlessPartial) {
  ASSERT_TRUE(sim.load_image(patterned_image()));
  // The reader stops answering block reads after twenty of them.
  sim.inject(0x07, Fault{FaultKind::None, 0}, 20);
  sim.inject(0x07, Fault{FaultKind::Silence, 0});
  const std::string raw = dir + "/stopped.bin", partial = dir + "/stopped.json";
  const Result r = run({"dump", "-o", raw});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "20 of 64 blocks read")) << r.out;
  EXPECT_TRUE(contains(r.err, "no response from the reader")) << r.err;
  EXPECT_FALSE(std::ifstream(raw).good());

  sim.clear_faults();
  sim.inject(0x07, Fault{FaultKind::None, 0}, 20);
  sim.inject(0x07, Fault{FaultKind::Silence, 0});
  const Result p = run({"dump", "-o", partial, "--partial"});
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(json(read_file(partial),
                 "(d['complete'], sum(v is not None for v in d['blocks'].values()), "
                 "d['blocks']['19'] is None, d['blocks']['20'])"),
            "(False, 20, False, None)");
}

TEST_F(CliCards, DumpInterruptedBySignalReportsWhatItRead) {
  const std::string file = dir + "/interrupted.json";
  for (const int sig : {SIGINT, SIGTERM}) {
    std::remove(file.c_str());
    Child child(argv({"dump", "-o", file}), dir);
    bool ran_out = false;
    const Result r = interrupt_after(child, sim, 25, sig, &ran_out);
    ASSERT_FALSE(ran_out) << "the dump ended before it could be interrupted";
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "dump incomplete: interrupted")) << r.err;
    EXPECT_TRUE(contains(r.out, "stopped after sector")) << r.out;
    EXPECT_FALSE(contains(r.out, "64 of 64 blocks read")) << r.out;
    EXPECT_FALSE(std::ifstream(file).good()) << "an interrupted dump wrote its image";
  }
}

TEST_F(CliCards, RestoreInterruptedBySignalSaysWhichBlocksWereWritten) {
  const Bytes image = patterned_image();
  const std::string in = dir + "/in.bin";
  write_bytes(in, image);
  Child child(argv({"restore", in}), dir);
  bool ended_first = false;
  const Result r = interrupt_after(child, sim, 30, SIGINT, &ended_first);
  ASSERT_FALSE(ended_first) << "the restore ended before it could be interrupted";
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.err, ": interrupted")) << r.err;
  // What it says it wrote is on the card, and what it did not is not.
  const auto at = r.out.find("blocks written before it: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const Bytes card = sim.image();
  const Bytes fresh = velkar::sim::Simulator().image();
  const std::string stopped = r.err.substr(r.err.find("stopped at block ") + 17);
  const int stop = std::stoi(stopped);
  for (int b = 1; b < 64; ++b) {
    if (is_trailer(b)) continue;
    const bool on_card =
        std::equal(card.begin() + b * 16, card.begin() + b * 16 + 16, image.begin() + b * 16);
    EXPECT_EQ(on_card, b < stop) << "block " << b << ", stopped at " << stop;
  }
  EXPECT_NE(card, fresh);
}

TEST_F(CliCards, WatchEndsWithSuccessOnSigint) {
  Child watch(argv({"--json", "watch"}), dir);
  const std::string out = wait_for_event(watch, "card_in", 0);
  ASSERT_TRUE(contains(out, "card_in")) << out;
  ::kill(watch.pid(), SIGINT);
  const Result r = watch.finish(std::chrono::seconds(30));
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(CliCards, RestoreStoppedMidwaySaysWhichBlocksWereWritten) {
  const std::string in = dir + "/in.bin";
  write_bytes(in, patterned_image());
  sim.inject(0x08, Fault{FaultKind::None, 0}, 5);
  sim.inject(0x08, Fault{FaultKind::Silence, 0});
  const Result r = run({"restore", in});
  EXPECT_EQ(r.status, 1);
  // Blocks 1, 2, 4, 5, 6 went through; the write to 8 was not answered.
  EXPECT_TRUE(contains(r.err, "restore stopped at block 8")) << r.err;
  EXPECT_TRUE(contains(r.out, "blocks written before it: 1-2, 4-6")) << r.out;
}

TEST_F(CliCards, CardWaitRemovedReturnsWhenTheCardLeaves) {
  Child child(argv({"card", "--wait-removed", "--timeout", "60"}), dir);
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (!child.done() && sim.counters().requests < 12 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(child.done()) << "returned while the card was still there";
  sim.remove_card();
  const Result r = child.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "card 78563412 left the field")) << r.out;

  const Result none = run({"--json", "card", "--wait-removed"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(json(none.out, "(d['removed'], d['serial'])"), "(False, None)");
}

TEST_F(CliCards, DisplayRefusesTextItWouldNotShowAsTyped) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"display", "123456"}, 2},       // six positions
      {{"display", "1.2.3.4.5.6"}, 2},  // six, dots folded
      {{"display", "1..2"}, 2},         // dots in a row
      {{"display", ".5"}, 2},           // a dot with nothing before it
      {{"display", "- .5"}, 2},         // a dot after a space is not shown
      {{"display", "AB"}, 2},           // letters without the flag
      {{"display", "1.2.3.4.5."}, 0},
      {{"display", "-12 5"}, 0},
      {{"display", "AB", "--raw-chars"}, 0},
  };
  for (const Case& c : cases) {
    const auto before = sim.counters().requests;
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << ": " << r.err;
    if (c.status == 2) {
      EXPECT_EQ(sim.counters().requests, before) << c.args[1];
    }
  }
}

TEST_F(CliCards, ValueRefusalsAreSaidInWords) {
  const Result not_value = run({"value", "get", "8"});
  EXPECT_EQ(not_value.status, 1);
  EXPECT_TRUE(contains(not_value.err, "block 8 is not a value block")) << not_value.err;

  ASSERT_EQ(run({"value", "init", "5", "2147483647"}).status, 0);
  const Result over = run({"value", "inc", "5", "1"});
  EXPECT_EQ(over.status, 1);
  EXPECT_TRUE(contains(over.err, "value would overflow")) << over.err;
  const Result dec = run({"value", "dec", "8", "1"});
  EXPECT_TRUE(contains(dec.err, "block 8 is not a value block")) << dec.err;
}

// velkar-sim as a program on a fixed link path, so that it can be stopped
// and started again where the tool looks for it.
class SimProgram {
 public:
  SimProgram(const std::string& link, const std::string& dir)
      : child_({VELKAR_SIM_PROGRAM, "--link", link}, dir) {}
  // True once the program has printed its terminal's path (it is ready).
  bool ready(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until && !child_.done()) {
      if (child_.out_so_far().find('\n') != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void signal(int sig) { ::kill(child_.pid(), sig); }
  int stop() {
    signal(SIGTERM);
    return child_.finish().status;
  }

 private:
  Child child_;
};

TEST_F(CliCards, WatchSeesCardsAndTheReaderComeAndGo) {
  sim.stop();
  const std::string link = dir + "/reader";
  auto program = std::make_unique<SimProgram>(link, dir);
  ASSERT_TRUE(program->ready());
  Child watch(argv({"--json", "--device", link, "watch"}, false), dir);
  const auto expect_event = [&](const std::string& event) {
    const std::size_t before = watch.out_so_far().size();
    const std::string out = wait_for_event(watch, event, before);
    EXPECT_NE(out.find("\"event\":\"" + event + "\"", before), std::string::npos)
        << "no " << event << " in:\n"
        << out;
  };
  expect_event("card_in");
  program->signal(SIGUSR2);
  expect_event("card_out");
  program->signal(SIGUSR1);
  expect_event("card_in");
  EXPECT_EQ(program->stop(), 0);
  expect_event("reader_gone");
  program = std::make_unique<SimProgram>(link, dir);
  ASSERT_TRUE(program->ready());
  expect_event("reader_back");
  expect_event("card_in");

  ::kill(watch.pid(), SIGTERM);
  const Result r = watch.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line, events;
  while (std::getline(lines, line)) events += json(line, "d['event']") + " ";
  EXPECT_EQ(events, "card_in card_out card_in reader_gone reader_back card_in ");
  const std::string first = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(json(first, "d['serial']"), "78563412");
  EXPECT_EQ(program->stop(), 0);
}

}  // namespace
