// restore: an image back onto the card, each block read back; the card
// library decides what to write with which key and keeps the safety
// rules, and this prints what it did.
#include <iostream>

#include "cardlib/restore.h"
#include "cli/errors.h"
#include "cli/image_commands.h"
#include "cli/progress.h"
#include "cli/session.h"
#include "cli/text.h"
#include "velkar.h"

namespace velkar::cli {

namespace {

using cardlib::KeyType;
using cardlib::RestoreEvent;
using cardlib::RestoreLog;
using cardlib::type_name;
using cardlib::zero_key;

// Failures, skips and notes on stderr as they happen, so that a long
// restore shows them at once.
void tell(const RestoreEvent& e) {
  switch (e.kind) {
    case RestoreEvent::Failed:
    case RestoreEvent::Skipped:
    case RestoreEvent::Note:
      std::cerr << "velkar: block " << e.block << ": " << e.text << '\n';
      break;
    case RestoreEvent::KeptKey:
      std::cerr << "velkar: sector " << e.sector << ": key " << type_name(e.type)
                << " kept as the card has it (the image's is 000000000000; --zero-keys writes "
                   "it)\n";
      break;
    default: break;
  }
}

// The restore's events as the summary and its JSON give them.
struct Records {
  Json failed = Json::array(), skipped = Json::array(), kept = Json::array();
  Json would = Json::array(), notes = Json::array();
  std::vector<std::string> would_lines;
};

Records records(const RestoreLog& log) {
  Records r;
  for (const RestoreEvent& e : log.events) {
    switch (e.kind) {
      case RestoreEvent::Failed:
        r.failed.push_back(Json{{"block", e.block}, {"error", e.text}, {"code", e.code}});
        break;
      case RestoreEvent::Skipped:
        r.skipped.push_back(Json{{"block", e.block}, {"why", e.text}});
        break;
      case RestoreEvent::KeptKey:
        r.kept.push_back(Json{{"sector", e.sector}, {"key", type_name(e.type)}});
        break;
      case RestoreEvent::Would:
        r.would_lines.push_back("block " + std::to_string(e.block) + ": " + e.text);
        r.would.push_back(Json{{"block", e.block}, {"parts", e.parts}});
        break;
      case RestoreEvent::Note:
      case RestoreEvent::Checked:
        r.notes.push_back(Json{{"block", e.block}, {"note", e.text}});
        break;
      default: break;
    }
  }
  return r;
}

// An image whose size the command line contradicts is refused; with --all,
// so is a block 0 or trailer that must not be written. Keys of zeros are
// warned about, with what the restore does with them.
void check_restore_image(const Context& ctx, const ImageOpts& o, const CardImage& image,
                         ImageFormat format) {
  const Geometry& g = image.g;
  if (ctx.device.size_given && ctx.device.geometry.four_k != g.four_k) {
    throw UsageError("image " + o.input + " is a " + g.name() + " image, but --" +
                     (ctx.device.geometry.four_k ? "4k" : "1k") + " names a " +
                     ctx.device.geometry.name() + " card");
  }
  cardlib::refuse_unfit_image(image, o.all);
  for (const bool b : {false, true}) {
    std::vector<int> sectors;
    for (int sector = 0; sector < g.sectors(); ++sector)
      if (zero_key((b ? image.key_b : image.key_a)[static_cast<std::size_t>(sector)]))
        sectors.push_back(sector);
    if (sectors.empty()) continue;
    const std::string what = !o.all        ? "trailers are left as they are without --all"
                             : o.zero_keys ? "--zero-keys writes it"
                                           : "the card's key is kept where it can be learned, "
                                             "else the trailer is not written; --zero-keys "
                                             "writes the zeros";
    std::cerr << "velkar: warning: " << o.input << ": key " << (b ? "B" : "A")
              << " is 000000000000 in sectors " << ranges(sectors) << "; a " << format_name(format)
              << " image may hold zeros for a key its dump did not know (" << what << ")\n";
  }
}

// The keys to try: the command line's, then --keys-from's, then the
// image's own, each once.
std::vector<KeyCandidate> restore_keys(const Context& ctx, const ImageOpts& o,
                                       const CardImage& image) {
  std::vector<KeyCandidate> all_keys = o.keys.candidates(ctx);
  if (!o.keys_from.empty()) all_keys = with_image_keys(all_keys, o.keys_from);
  const auto own = image_keys(image, "the image");
  all_keys.insert(all_keys.end(), own.begin(), own.end());
  return unique_keys(all_keys);
}

// The summary on stdout, then the error a restore that did not write
// everything ends with.
// A dry run's summary: what would change; status 1 when anything would.
void report_dry_run(const Context& ctx, const RestoreLog& log, const Json& serial) {
  const Records rec = records(log);
  std::string human = rec.would_lines.empty()
                          ? "the card already holds the image; nothing would be written"
                          : count_of(static_cast<int>(rec.would_lines.size()), "block") +
                                " would change (nothing written):";
  for (const auto& line : rec.would_lines) human += "\n  " + line;
  const bool ok = log.failures == 0 && log.stopped.empty();
  Json j{{"ok", ok},
         {"dry_run", true},
         {"same", rec.would_lines.empty()},
         {"would_change", rec.would},
         {"unchanged_blocks", log.same_blocks},
         {"failed", rec.failed},
         {"skipped", rec.skipped},
         {"serial", serial}};
  if (!log.stopped.empty()) j["stopped"] = log.stopped;
  emit(ctx, human, j);
  if (!log.stopped.empty())
    throw failure_after_output(
        "dry run stopped at block " + std::to_string(log.stopped_at) + ": " + log.stopped,
        log.first_code);
  if (!ok)
    throw failure_after_output(count_of(log.failures, "block") + " could not be compared",
                               log.first_code);
  if (!rec.would_lines.empty())
    throw failure_after_output("the card differs from the image in " +
                               count_of(static_cast<int>(rec.would_lines.size()), "block"));
}

void report_restore(const Context& ctx, const ImageOpts& o, const RestoreLog& log,
                    const Json& serial) {
  const Records rec = records(log);
  std::string human =
      count_of(static_cast<int>(log.written.size()), "block") + " written and verified";
  if (!log.same_blocks.empty())
    human += ", " + count_of(static_cast<int>(log.same_blocks.size()), "block") +
             " already as in the image";
  if (log.unchanged) human += ", block 0 already as in the image";
  if (!rec.kept.empty()) {
    const std::size_t n = rec.kept.size();
    human += "; " + std::to_string(n) + (n == 1 ? " key" : " keys") +
             " of 000000000000 in the image not written, the card's kept (--zero-keys writes "
             "them)";
  }
  if (!o.all)
    human += std::string(" (") + (o.block0 ? "" : "block 0 and ") +
             "sector trailers left as they are; --all writes them)";
  if (!log.stopped.empty()) {
    human += "\nrestore stopped at block " + std::to_string(log.stopped_at) + ": " + log.stopped +
             "\nblocks written before it: " + ranges(log.written);
  }
  Json j{{"ok", log.failures == 0 && log.stopped.empty() && log.skipped == 0},
         {"written", log.written.size()},
         {"unchanged", log.unchanged},
         {"failed", rec.failed},
         {"skipped", rec.skipped},
         {"kept_card_keys", rec.kept},
         {"written_blocks", log.written},
         {"unchanged_blocks", log.same_blocks},
         {"notes", rec.notes},
         {"serial", serial}};
  if (!log.stopped.empty()) {
    j["stopped_at"] = log.stopped_at;
    j["stopped"] = log.stopped;
  }
  emit(ctx, human, j);
  if (!log.stopped.empty()) {
    throw failure_after_output(
        "restore stopped at block " + std::to_string(log.stopped_at) + ": " + log.stopped,
        log.first_code);
  }
  if (log.failures != 0 || log.skipped != 0) {
    throw failure_after_output("restore incomplete: " + count_of(log.failures, "block") +
                                   " failed, " + std::to_string(log.skipped) + " not in the image",
                               log.first_code);
  }
}

// The serial the image was taken from (block 0 holds it as the card sends
// it), against the card's: another card's image is warned about, and
// refused with --strict-serial before anything is written.
Json check_serial(const ImageOpts& o, const CardImage& image, const CardInfo& card) {
  std::optional<std::uint32_t> from;
  if (image.known[0]) {
    const std::uint8_t* b0 = image.block(0);
    from = static_cast<std::uint32_t>(b0[0]) | static_cast<std::uint32_t>(b0[1]) << 8 |
           static_cast<std::uint32_t>(b0[2]) << 16 | static_cast<std::uint32_t>(b0[3]) << 24;
  } else if (image.card) {
    from = image.card->serial;
  }
  Json j{{"card", serial_text(card.serial)},
         {"image", from ? Json(serial_text(*from)) : Json(nullptr)},
         {"differs", from && *from != card.serial}};
  if (!from || *from == card.serial) return j;
  const std::string what = o.input + " was taken from card " + serial_text(*from) +
                           ", and the card in the field is " + serial_text(card.serial);
  if (o.strict_serial) throw Failure(what + "; nothing written (--strict-serial)");
  std::cerr << "velkar: warning: " << what << "\n";
  return j;
}

}  // namespace

void run_restore(const Context& ctx, const ImageOpts& o) {
  const ImageFormat format = image_format(o.input, o.format, "--format");
  const CardImage image = load_image(o.input, format);
  const Geometry& g = image.g;
  check_restore_image(ctx, o, image, format);
  const auto keys = restore_keys(ctx, o, image);

  Session session = open_session(ctx);
  const CardInfo card = session.take_up();
  const Geometry cg = card_geometry(ctx.device, card);
  if (cg.four_k != g.four_k) {
    throw Failure("image " + o.input + " is a " + g.name() + " image, but the card is a " +
                  cg.name() + " card; nothing written");
  }
  session.set_geometry(g);
  SessionLink s(session);
  const Json serial = check_serial(o, image, card);
  RestoreLog log;
  log.tell = tell;
  const cardlib::RestoreOptions ro{o.all,     o.zero_keys,   o.block0,
                                   o.dry_run, "--zero-keys", "--block0"};
  {
    InterruptGuard guard;
    Progress progress(ctx, o.dry_run ? "comparing" : "restoring", g.sectors());
    for (int sector = 0; sector < g.sectors() && log.stopped.empty(); ++sector) {
      if (!restore_sector(s, ro, image, sector, keys, log)) break;
      progress.step(sector + 1);
    }
  }
  if (o.dry_run) {
    report_dry_run(ctx, log, serial);
  } else {
    report_restore(ctx, o, log, serial);
  }
}

}  // namespace velkar::cli
