// value get|init|inc|dec|restore|transfer: the card's value blocks.
#include <CLI/CLI.hpp>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>

#include "cli/commands.h"
#include "cli/errors.h"
#include "cli/key_options.h"
#include "cli/output.h"
#include "cli/text.h"
#include "velkar.h"

namespace velkar::cli {

namespace {

enum class ValueOp { Get, Init, Inc, Dec, Restore, Transfer };

struct ValueOpts {
  std::string block, value, to, from;
  KeyOptions keys;
};

int value_block(const std::string& text, const Geometry& g) {
  const int block = parse_block(text, g);
  if (block == 0 || g.is_trailer(block)) {
    throw UsageError("block " + std::to_string(block) +
                     " holds the serial number or a sector's keys, not a value");
  }
  return block;
}

// The value a block holds in value format (value, its inverse, value;
// address, inverse, address, inverse), or nullopt for any other content.
std::optional<std::int32_t> value_in(const std::uint8_t* d) {
  for (int i = 0; i < 4; ++i) {
    if (d[i] != d[8 + i] || static_cast<std::uint8_t>(~d[i]) != d[4 + i]) return std::nullopt;
  }
  if (d[12] != d[14] || d[13] != d[15] || static_cast<std::uint8_t>(~d[12]) != d[13])
    return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(d[i]) << (8 * i);
  std::int32_t out;
  std::memcpy(&out, &v, sizeof out);
  return out;
}

// The library reports every refusal with one code; what the tool can tell
// on its own is said in words: a block that reads but is not in value
// format, or a result that would leave the signed 32-bit range. Anything
// else keeps the library's words, as the card's reason cannot be seen.
[[noreturn]] void explain_refusal(Session& s, int block, const std::string& doing, int code,
                                  std::optional<long long> delta) {
  std::string why;
  std::uint8_t data[kBlockSize];
  if (code == RF_FAIL && read_block(s, block, data) == RF_OK) {
    const auto v = value_in(data);
    if (!v) {
      why = "block " + std::to_string(block) + " is not a value block";
    } else if (delta && (*v + *delta > INT32_MAX || *v + *delta < INT32_MIN)) {
      why = "value would overflow: block " + std::to_string(block) + " holds " +
            std::to_string(*v) + ", and " + std::to_string(*v) + (*delta < 0 ? " - " : " + ") +
            std::to_string(*delta < 0 ? -*delta : *delta) + " leaves the signed 32-bit range";
    }
  }
  if (why.empty()) throw Failure(doing + ": " + describe(code), code);
  throw Failure(doing + ": " + why + " (" + std::to_string(code) + ")", code);
}

void checked(Session& s, int code, int block, const std::string& doing,
             std::optional<long long> delta = std::nullopt) {
  if (code == RF_OK) return;
  if (code == RF_NO_RESPONSE) check(code, doing);
  explain_refusal(s, block, doing, code, delta);
}

int read_value(Session& s, int block) {
  int value = 0;
  checked(s, rf_readval(s.handle(), static_cast<unsigned char>(block), &value), block,
          "reading the value of block " + std::to_string(block));
  return value;
}

// The blocks and the number a value command acts on, checked before the
// reader is opened so that a mistyped argument costs no card access.
struct ValueTarget {
  int block = 0;
  int to = 0;     // where the result goes; BLOCK unless --to
  int from = -1;  // transfer's source; -1 for the other commands
  long long amount = 0;
  bool moves = false;  // the result sits in the transfer buffer
};

ValueTarget value_target(const Geometry& g, ValueOp op, const ValueOpts& o) {
  ValueTarget t;
  t.block = value_block(o.block, g);
  if (op == ValueOp::Init) t.amount = parse_integer(o.value, INT32_MIN, INT32_MAX, "value");
  if (op == ValueOp::Inc || op == ValueOp::Dec)
    t.amount = parse_integer(o.value, 0, INT32_MAX, "amount");
  t.moves = op == ValueOp::Inc || op == ValueOp::Dec || op == ValueOp::Restore;
  t.to = t.moves && !o.to.empty() ? value_block(o.to, g) : t.block;
  if (t.moves && !o.to.empty() && g.sector_of(t.to) != g.sector_of(t.block)) {
    throw UsageError("--to: the transfer target must be in the same sector as block " +
                     std::to_string(t.block));
  }
  t.from = op == ValueOp::Transfer ? value_block(o.from, g) : -1;
  if (t.from >= 0 && g.sector_of(t.from) != g.sector_of(t.block)) {
    throw UsageError("--from: the source must be in the same sector as block " +
                     std::to_string(t.block));
  }
  return t;
}

// Sends the command itself to the authenticated card; returns what it did
// in words for the report, empty for get.
std::string apply_value_op(Session& s, ValueOp op, const ValueTarget& t) {
  const auto b = static_cast<unsigned char>(t.block);
  const std::string name = "block " + std::to_string(t.block);
  const int v = static_cast<int>(t.amount);
  switch (op) {
    case ValueOp::Get: break;
    case ValueOp::Init:
      check(rf_initval(s.handle(), b, v), "setting up " + name + " as a value block");
      return "set up";
    case ValueOp::Inc:
      checked(s, rf_increment(s.handle(), b, v), t.block, "incrementing " + name, t.amount);
      return "incremented";
    case ValueOp::Dec:
      checked(s, rf_decrement(s.handle(), b, v), t.block, "decrementing " + name, -t.amount);
      return "decremented";
    case ValueOp::Restore:
      checked(s, rf_restore(s.handle(), b), t.block,
              "restoring " + name + " into the transfer buffer");
      return "restored";
    case ValueOp::Transfer:
      checked(s, rf_restore(s.handle(), static_cast<unsigned char>(t.from)), t.from,
              "restoring block " + std::to_string(t.from) + " into the transfer buffer");
      check(rf_transfer(s.handle(), b), "transferring the buffer to " + name);
      return "transferred";
  }
  return "";
}

void run_value(const Context& ctx, ValueOp op, const ValueOpts& o) {
  const ValueTarget t = value_target(ctx.device.geometry, op, o);
  const auto keys = o.keys.candidates(ctx);

  Session s = open_session(ctx);
  s.take_up();
  SectorAccess access(s, keys, o.keys.types());
  access.ensure(t.block);
  const std::string did = apply_value_op(s, op, t);
  // Increment, decrement and restore work on the reader's transfer buffer,
  // which does not outlive this run's authentication: the result is always
  // transferred, to BLOCK or to --to.
  int shown = t.block;
  if (t.moves) {
    check(rf_transfer(s.handle(), static_cast<unsigned char>(t.to)),
          "transferring the result to block " + std::to_string(t.to));
    shown = t.to;
  }
  const int value = read_value(s, shown);
  std::string human = did.empty() ? "" : "block " + std::to_string(t.block) + " " + did;
  if (t.moves && t.to != t.block) human += ", result in block " + std::to_string(t.to);
  human += std::string(human.empty() ? "" : "; ") + "block " + std::to_string(shown) + " = " +
           std::to_string(value);
  emit(ctx, human, Json{{"ok", true}, {"block", shown}, {"value", value}});
}

}  // namespace

void add_value_commands(CLI::App& app, Context& ctx, Actions& actions) {
  auto* value = app.add_subcommand("value", "value blocks: get, init, inc, dec, restore, transfer");
  value->require_subcommand(1);
  value->fallthrough();
  auto o = std::make_shared<ValueOpts>();
  struct Row {
    const char* name;
    ValueOp op;
    const char* help;
    const char* value_help;  // nullptr: no VALUE argument
    bool moves;
  };
  const Row rows[] = {
      {"get", ValueOp::Get, "read a value block", nullptr, false},
      {"init", ValueOp::Init, "set a block up as a value block", "the value (signed 32-bit)",
       false},
      {"inc", ValueOp::Inc, "add to a value block", "the amount (0 to 2147483647)", true},
      {"dec", ValueOp::Dec, "subtract from a value block", "the amount (0 to 2147483647)", true},
      {"restore", ValueOp::Restore,
       "copy a value block through the transfer buffer (to itself or --to)", nullptr, true},
      {"transfer", ValueOp::Transfer, "write the transfer buffer (filled from --from) to a block",
       nullptr, false},
  };
  for (const Row& r : rows) {
    auto* sub = value->add_subcommand(r.name, r.help);
    sub->add_option("BLOCK", o->block, "block number")->required();
    if (r.value_help) sub->add_option("VALUE", o->value, r.value_help)->required();
    if (r.moves) {
      sub->add_option("--to", o->to, "transfer the result to this block (default: BLOCK)");
    }
    if (r.op == ValueOp::Transfer) {
      // The transfer buffer does not outlive the authentication each run
      // starts with, so the buffer must be filled in the same run.
      sub->add_option("--from", o->from, "first load this block into the transfer buffer")
          ->required();
    }
    add_key_options(*sub, o->keys, false);
    sub->fallthrough();
    const ValueOp op = r.op;
    actions.emplace_back(sub, [&ctx, op, o] { run_value(ctx, op, *o); });
  }
}

}  // namespace velkar::cli
