// read BLOCK... and write BLOCK HEX.
#include <CLI/CLI.hpp>
#include <memory>

#include "errors.h"
#include "output.h"
#include "text.h"
#include "velkar.h"

namespace velkar::cli {

namespace {

struct BlockOpts {
  std::vector<std::string> blocks;
  std::string block, data;
  KeyOptions keys;
};

void run_read(const Context& ctx, const BlockOpts& o) {
  std::vector<int> blocks;
  for (const auto& b : o.blocks) blocks.push_back(parse_block(b, ctx.device.geometry));
  const auto keys = o.keys.candidates(ctx);

  Session s = open_session(ctx);
  const CardInfo card = s.take_up();
  SectorAccess access(s, keys, o.keys.types());
  std::string human;
  std::vector<std::string> rows;
  int failed = 0;
  std::string first_error;
  int first_code = 0;
  for (const int block : blocks) {
    std::uint8_t data[kBlockSize];
    std::string error;
    int code = RF_OK;
    try {
      access.ensure(block);
      code = read_block(s, block, data);
      if (code != RF_OK) error = "reading block " + std::to_string(block) + ": " + describe(code);
    } catch (const Failure& f) {
      error = f.what();
      code = f.code;
      if (code == RF_NO_RESPONSE) throw;
    }
    char label[16];
    std::snprintf(label, sizeof label, "%3d  ", block);
    if (error.empty()) {
      human += std::string(human.empty() ? "" : "\n") + label + hexdump_row(data);
      rows.push_back(JsonObject().num("block", block).str("data", to_hex(data, kBlockSize)).text());
    } else {
      ++failed;
      if (first_error.empty()) {
        first_error = error;
        first_code = code;
      }
      // With one block the closing message says it all.
      if (blocks.size() > 1) std::cerr << "velkar: " << error << '\n';
      rows.push_back(JsonObject().num("block", block).str("error", error).num("code", code).text());
    }
  }
  if (!human.empty() || ctx.json) {
    emit(ctx, human,
         JsonObject()
             .boolean("ok", failed == 0)
             .str("serial", serial_text(card.serial))
             .raw("blocks", json_array(rows)));
  }
  if (failed) {
    throw failure_after_output(
        blocks.size() == 1
            ? first_error
            : std::to_string(failed) + " of " + std::to_string(blocks.size()) + " blocks not read",
        first_code);
  }
}

void run_write(const Context& ctx, const BlockOpts& o) {
  const int block = parse_block(o.block, ctx.device.geometry);
  const Bytes data = parse_hex(o.data, kBlockSize, "block data");
  check_block_data(ctx.device.geometry, block, data.data());
  const auto keys = o.keys.candidates(ctx);

  Session s = open_session(ctx);
  s.take_up();
  SectorAccess access(s, keys, o.keys.types());
  access.ensure(block);
  check(rf_write(s.handle(), static_cast<unsigned char>(block), data.data()),
        "writing block " + std::to_string(block));
  int code = RF_OK;
  if (!verify_block(s, block, data.data(), &code)) {
    throw Failure("block " + std::to_string(block) + " was written but reads back " +
                      (code == RF_OK ? "different" : "not at all: " + describe(code)),
                  code == RF_OK ? RF_FAIL : code);
  }
  JsonObject j;
  j.boolean("ok", true).num("block", block);
  // A trailer's data holds keys, which are never printed.
  if (!ctx.device.geometry.is_trailer(block)) j.str("data", to_hex(data));
  emit(ctx, "block " + std::to_string(block) + " written and verified", j);
}

}  // namespace

void add_block_commands(CLI::App& app, Context& ctx, Actions& actions) {
  auto o = std::make_shared<BlockOpts>();
  auto* read = app.add_subcommand("read", "read blocks of the card");
  read->add_option("BLOCK", o->blocks, "block numbers")->required();
  add_key_options(*read, o->keys, false);
  actions.emplace_back(read, [&ctx, o] { run_read(ctx, *o); });

  auto* write = app.add_subcommand("write", "write one block of the card and verify it");
  write->add_option("BLOCK", o->block, "block number")->required();
  write->add_option("HEX", o->data, "16 bytes as 32 hex digits")->required();
  add_key_options(*write, o->keys, false);
  actions.emplace_back(write, [&ctx, o] { run_write(ctx, *o); });
}

}  // namespace velkar::cli
