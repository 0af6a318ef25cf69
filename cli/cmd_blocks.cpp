// read BLOCK..., write BLOCK HEX [--trailer], and trailer (builds the data of
// a sector trailer from keys and access conditions in words).
#include <CLI/CLI.hpp>
#include <memory>

#include "cli/access.h"
#include "cli/commands.h"
#include "cli/errors.h"
#include "cli/key_options.h"
#include "cli/output.h"
#include "cli/text.h"
#include "velkar.h"

namespace velkar::cli {

namespace {

// Shared by read and write: read fills `blocks`, write fills `block`, `data` and the two flags,
// and both fill `keys`.
struct BlockOpts {
  std::vector<std::string> blocks;
  std::string block, data;
  bool trailer = false;
  bool irreversible = false;
  KeyOptions keys;
};

// A trailer whose conditions no key can ever change back is refused
// unless --irreversible: on a card it cannot be undone, and the rights it
// takes away are gone with it.
void refuse_permanent(const AccessBits& bits, const std::string& what, bool irreversible) {
  // Only bits[3], the trailer's own conditions, decides the refusal. The three data groups are
  // listed in the message because they would be frozen along with it.
  const std::string fixed = permanent_words(bits[3]);
  if (fixed.empty() || irreversible) return;
  std::string groups;
  for (int i = 0; i < 3; ++i)
    groups +=
        "\n  group " + std::to_string(i) + ": " + data_words(bits[static_cast<std::size_t>(i)]);
  throw UsageError(what + ": no key could ever change this trailer's conditions again: " + fixed +
                   " would stay as set for good, with\n  trailer: " + trailer_words(bits[3]) +
                   groups + "\ngive --irreversible if that is meant");
}

// Reads the blocks in the order typed and carries on past one that fails, so one locked sector
// does not hide the rest. Block numbers and keys are parsed before the session opens, so a typing
// mistake never reaches the card.
void run_read(const Context& ctx, const BlockOpts& o) {
  std::vector<int> blocks;
  for (const auto& b : o.blocks) blocks.push_back(parse_block(b, ctx.device.geometry));
  const auto keys = o.keys.candidates(ctx);

  Session s = open_session(ctx);
  const CardInfo card = s.take_up();
  SectorAccess access(s, keys, o.keys.types());
  std::string human;
  Json rows = Json::array();
  int failed = 0;
  std::string first_error;
  int first_code = 0;
  for (const int block : blocks) {
    std::uint8_t data[kBlockSize];
    std::string error;
    int code = RF_OK;
    // Two kinds of failure meet here: ensure throws a Failure, read_block returns a code. Both end
    // up in `error` and `code`, so the reporting below needs one path only.
    try {
      access.ensure(block);
      code = read_block(s, block, data);
      if (code != RF_OK) error = "reading block " + std::to_string(block) + ": " + describe(code);
    } catch (const Failure& f) {
      error = f.what();
      code = f.code;
      // With no response there is no point in trying the other blocks. Rethrowing leaves the
      // function before emit, so rows gathered so far are not printed.
      if (code == RF_NO_RESPONSE) throw;
    }
    char label[16];
    std::snprintf(label, sizeof label, "%3d  ", block);
    if (error.empty()) {
      human += std::string(human.empty() ? "" : "\n") + label + hexdump_row(data);
      rows.push_back(Json{{"block", block}, {"data", to_hex(data, kBlockSize)}});
    } else {
      ++failed;
      // The first failure supplies the code for the closing error, and its text too when a single
      // block was asked for.
      if (first_error.empty()) {
        first_error = error;
        first_code = code;
      }
      // With one block the closing message says it all.
      if (blocks.size() > 1) std::cerr << "velkar: " << error << '\n';
      rows.push_back(Json{{"block", block}, {"error", error}, {"code", code}});
    }
  }
  // When no block could be read, `human` is empty and text mode prints no result, but JSON still
  // gets its object, with the errors in the rows.
  if (!human.empty() || ctx.json) {
    emit(ctx, human,
         Json{{"ok", failed == 0}, {"serial", serial_text(card.serial)}, {"blocks", rows}});
  }
  // Thrown after emit, so the blocks that were read are shown even though the command fails.
  if (failed) {
    throw failure_after_output(
        blocks.size() == 1
            ? first_error
            : std::to_string(failed) + " of " + std::to_string(blocks.size()) + " blocks not read",
        first_code);
  }
}

// What writing `data` to the trailer of `sector` sets, in words. The user
// typed these keys, so showing them on a trailer write is showing them
// their own input: the last look before the card's keys change.
std::string trailer_preview(const Geometry& g, int sector, const std::uint8_t* data) {
  const AccessBits bits = decode_access(data);
  std::string out = "trailer of sector " + std::to_string(sector) + " will get:\n" +
                    "  key A       " + to_hex(data, 6) + "\n" + "  key B       " +
                    to_hex(data + 10, 6) + "\n" + "  access bytes " + to_hex(data + 6, 3) +
                    " (user byte " + to_hex(data + 9, 1) + ")\n";
  for (int i = 0; i < g.blocks_in(sector); ++i) {
    const int b = g.first_block(sector) + i;
    const int group = g.group_of(b);
    // In a 16-block sector a data group spans five blocks, so only offsets 0, 5 and 10 print a
    // line. With first block 128 these are 128-132, 133-137 and 138-142, followed by trailer 143.
    if (g.blocks_in(sector) == 16 && group != 3 && (b - g.first_block(sector)) % 5 != 0) continue;
    const std::string which = group == 3 ? "trailer " + std::to_string(b)
                              : g.blocks_in(sector) == 16
                                  ? "blocks " + std::to_string(b) + "-" + std::to_string(b + 4)
                                  : "block " + std::to_string(b);
    out +=
        "  " + which + ": " +
        (group == 3 ? trailer_words(bits[3]) : data_words(bits[static_cast<std::size_t>(group)])) +
        "\n";
  }
  return out;
}

// Every check of the input runs before the session opens, then the sector is opened, the block
// written and read back to compare. Success is reported only after the comparison.
void run_write(const Context& ctx, const BlockOpts& o) {
  const Geometry& g = ctx.device.geometry;
  const int block = parse_block(o.block, g);
  const Bytes data = parse_hex(o.data, kBlockSize, "block data");
  if (g.is_trailer(block) && !o.trailer) {
    throw UsageError("block " + std::to_string(block) +
                     " is a sector trailer: its data sets key A, the access bits and key B; "
                     "give --trailer to write it (velkar trailer builds the data)");
  }
  // The flag must match the block both ways, so a mistyped block number with --trailer is caught
  // instead of putting trailer data into a data block.
  if (!g.is_trailer(block) && o.trailer) {
    throw UsageError("--trailer: block " + std::to_string(block) + " is not a sector trailer");
  }
  check_block_data(g, block, data.data());
  if (o.trailer) refuse_permanent(decode_access(data.data()), "--trailer", o.irreversible);
  const auto keys = o.keys.candidates(ctx);

  // Printed before the card is touched. With JSON it is left out, since the text would spoil the
  // output for a parser and shows keys.
  if (o.trailer && !ctx.json) std::cout << trailer_preview(g, g.sector_of(block), data.data());
  Session s = open_session(ctx);
  s.take_up();
  SectorAccess access(s, keys, o.keys.types());
  access.ensure(block);
  check(rf_write(s.handle(), static_cast<unsigned char>(block), data.data()),
        "writing block " + std::to_string(block));
  int code = RF_OK;
  // False covers two cases that `code` tells apart: RF_OK means the read worked but the bytes
  // differ, reported as RF_FAIL; another code means the read back itself failed, and is passed on.
  if (!verify_block(s, block, data.data(), &code)) {
    throw Failure("block " + std::to_string(block) + " was written but reads back " +
                      (code == RF_OK ? "different" : "not at all: " + describe(code)),
                  code == RF_OK ? RF_FAIL : code);
  }
  Json j{{"ok", true}, {"block", block}};
  // A trailer's data holds keys, which the JSON never carries.
  if (!g.is_trailer(block)) j["data"] = to_hex(data);
  emit(ctx, "block " + std::to_string(block) + " written and verified", j);
}

// An empty string in `data`, `groups` or `trailer` means the option was not given, and the default
// conditions stay for that part.
struct TrailerOpts {
  std::string key_a, key_b, data, trailer, user_byte = "69";
  std::string groups[3];
  bool irreversible = false;
};

// Needs no reader: it works out four sets of conditions, packs them with the keys into 16 bytes
// and prints the result with its meaning in words.
void run_trailer(const Context& ctx, const TrailerOpts& o) {
  const Key a = parse_key(o.key_a, "--key-a");
  const Key b = parse_key(o.key_b, "--key-b");
  const Bytes user = parse_hex(o.user_byte, 1, "--user-byte");
  // The conditions are layered, later ones winning: the transport defaults, --data for all three
  // data groups, --group0 to --group2 for one each, then --trailer-access. So --data X with
  // --group1 Y gives X, Y, X.
  AccessBits bits = kTransportAccess;
  if (!o.data.empty()) {
    const int d = parse_data_words(o.data, "--data");
    bits = {d, d, d, bits[3]};
  }
  for (int i = 0; i < 3; ++i) {
    if (!o.groups[i].empty()) {
      bits[static_cast<std::size_t>(i)] =
          parse_data_words(o.groups[i], "--group" + std::to_string(i));
    }
  }
  if (!o.trailer.empty()) bits[3] = parse_trailer_words(o.trailer, "--trailer-access");
  refuse_permanent(bits, "--trailer-access", o.irreversible);
  // Not initialised, so the steps below must fill it all: key A in bytes 0-5, the access bytes in
  // 6-8, the user byte in 9 and key B in 10-15.
  std::uint8_t t[kBlockSize];
  std::copy(a.begin(), a.end(), t);
  encode_access(bits, t);
  t[9] = user[0];
  std::copy(b.begin(), b.end(), t + 10);
  // Built from bits, so always consistent; checked all the same, as a
  // trailer with broken inverses locks its sector for good.
  if (!access_bytes_valid(t) || decode_access(t) != bits)
    throw Failure("the access bytes came out inconsistent");
  Json access = Json::object();
  std::string human = to_hex(t, kBlockSize);
  // One loop fills both the text and the JSON, so the two always name the same conditions.
  for (int i = 0; i < 4; ++i) {
    const std::string words =
        i == 3 ? trailer_words(bits[3]) : data_words(bits[static_cast<std::size_t>(i)]);
    const std::string name = i == 3 ? "trailer" : "group" + std::to_string(i);
    access[name] = words;
    human += "\n  " + name + ": " + words;
  }
  emit(ctx, human, Json{{"trailer", to_hex(t, kBlockSize)}, {"access", access}});
}

}  // namespace

void add_block_commands(CLI::App& app, Context& ctx, Actions& actions) {
  // CLI11 keeps references to these fields and fills them while parsing, after this function has
  // returned. The action's copy of the shared_ptr keeps them alive until then; `ctx` is held by
  // reference and must outlive the actions.
  auto o = std::make_shared<BlockOpts>();
  auto* read = app.add_subcommand("read", "read blocks of the card");
  read->add_option("BLOCK", o->blocks, "block numbers")->required();
  add_key_options(*read, o->keys, false);
  actions.emplace_back(read, [&ctx, o] { run_read(ctx, *o); });

  auto* write = app.add_subcommand("write", "write one block of the card and verify it");
  write->add_option("BLOCK", o->block, "block number")->required();
  write->add_option("HEX", o->data, "16 bytes as 32 hex digits")->required();
  auto* trailer_flag =
      write->add_flag("--trailer", o->trailer,
                      "the block is a sector trailer: set its keys and access bits (shown first)");
  // needs() makes the parser refuse --irreversible without --trailer, so run_write never meets it
  // on a data block.
  write
      ->add_flag("--irreversible", o->irreversible,
                 "with --trailer: allow access bits that no key can ever change again")
      ->needs(trailer_flag);
  add_key_options(*write, o->keys, false);
  actions.emplace_back(write, [&ctx, o] { run_write(ctx, *o); });

  auto t = std::make_shared<TrailerOpts>();
  auto* trailer = app.add_subcommand(
      "trailer", "build a sector trailer from keys and access conditions in words (no reader)");
  trailer->add_option("--key-a", t->key_a, "key A, 12 hex digits")->required();
  trailer->add_option("--key-b", t->key_b, "key B, 12 hex digits")->required();
  trailer->add_option("--data", t->data,
                      "who may use the data blocks, e.g. 'read=AB write=B increment=- "
                      "decrement=-' (default: everything with either key)");
  // Registers --group0 to --group2; run_trailer builds the same names again for its error
  // messages, so both must change together.
  for (int i = 0; i < 3; ++i) {
    trailer->add_option("--group" + std::to_string(i), t->groups[i],
                        "as --data, for data group " + std::to_string(i) + " alone");
  }
  trailer->add_option("--trailer-access", t->trailer,
                      "who may change the trailer, e.g. 'key-a-write=B access-read=AB "
                      "access-write=B key-b-read=- key-b-write=B' (default: key A does it all)");
  trailer->add_option("--user-byte", t->user_byte, "byte 9, 2 hex digits (default 69)");
  trailer->add_flag("--irreversible", t->irreversible,
                    "allow trailer conditions that no key can ever change again "
                    "(access-write=-)");
  actions.emplace_back(trailer, [&ctx, t] { run_trailer(ctx, *t); });
}

}  // namespace velkar::cli
