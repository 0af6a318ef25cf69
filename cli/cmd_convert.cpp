// convert (an image into another format) and diff (two images block by
// block): no reader, only the card library's image formats.
#include <algorithm>
#include <memory>

#include "cli/errors.h"
#include "cli/image_commands.h"
#include "cli/text.h"

namespace velkar::cli {

namespace {

struct ConvertOpts {
  std::string input, output, in_format, out_format, fill_unknown;
  bool force = false;
};

// Checks the formats, the fill byte and the output path before the input is loaded, and writes
// only after the whole image has been encoded, so a refused conversion leaves no partial output.
void run_convert(const Context& ctx, const ConvertOpts& o) {
  ImageFormat from = image_format(o.input, o.in_format, "--in-format");
  const ImageFormat to = image_format(o.output, o.out_format, "--out-format");
  if (!writable(to))
    throw UsageError(o.output + ": " + format_name(to) + " images are read, not written");
  std::optional<std::uint8_t> fill;
  if (!o.fill_unknown.empty())
    fill = parse_hex(o.fill_unknown == "zeros" ? "00" : o.fill_unknown, 1, "--fill-unknown")[0];
  refuse_existing(o.output, o.force, "--force");
  // `from` is not const because load_image gets its address; the messages below name the format it
  // holds after the call.
  CardImage image = load_image(o.input, from, &from);
  // Taken before any filling, so that the output can still list which parts were unknown.
  const auto gaps = image.gaps();
  // The gaps stay gaps where the format can mark them; elsewhere only the
  // user's own fill goes in their place, and the output says so.
  std::string filled;
  // An image without gaps, or a format that marks them, passes unchanged. Otherwise a missing fill
  // byte is an error that lists every gap, so invented bytes never enter an image unasked.
  if (!gaps.empty() && !marks_unknown(to)) {
    if (!fill) {
      std::string text;
      for (const auto& gap : gaps) text += "\n  " + gap;
      throw UsageError(o.input + ": a " + std::string(format_name(to)) +
                       " image cannot mark unknown bytes, and this one has them:" + text +
                       "\ngive --fill-unknown BYTE to write that byte in their place");
    }
    image = filled_image(image, *fill);
    filled = to_hex(&*fill, 1);
  }
  std::string text;
  // An image the format cannot hold is treated as a problem with the input, so the error is
  // rethrown as a UsageError that names the file.
  try {
    text = encode_image(image, to);
  } catch (const Failure& f) {
    throw UsageError(o.input + ": " + f.what());
  }
  write_private_file(o.output, text, o.force, "--force");
  std::string human = o.input + " (" + format_name(from) + ") written to " + o.output + " (" +
                      format_name(to) + ")";
  // `filled` is set only when the fill byte was really used. A fill byte given but not needed is
  // mentioned too, with the reason: no gaps, or a format that marks them.
  if (!filled.empty()) {
    human += "\nunknown bytes filled with " + filled + " (--fill-unknown) in:";
    for (const auto& gap : gaps) human += "\n  " + gap;
  } else if (fill) {
    human += gaps.empty() ? "\n--fill-unknown: nothing was unknown"
                          : std::string("\n--fill-unknown not used: a ") + format_name(to) +
                                " image marks unknown bytes itself";
  }
  // "complete" describes the image as it was read: it stays false when gaps were filled, and
  // "filled" then gives the byte and the places.
  Json j{{"ok", true},
         {"from", format_name(from)},
         {"to", format_name(to)},
         {"size", image.g.image_size()},
         {"complete", gaps.empty()}};
  j["filled"] = filled.empty() ? Json(nullptr) : Json{{"byte", filled}, {"gaps", gaps}};
  emit(ctx, human, j);
}

// The parts of a block that differ, named for a trailer so that no key
// value is printed.
std::vector<std::string> differing_parts(const Geometry& g, int block, const std::uint8_t* a,
                                         const std::uint8_t* b) {
  // Both pointers must give kBlockSize readable bytes. A data block yields "data" or nothing;
  // trailers that differ in bytes 9 and 12 yield "user byte" and "key B".
  std::vector<std::string> parts;
  if (!g.is_trailer(block)) {
    if (!std::equal(a, a + kBlockSize, b)) parts.push_back("data");
    return parts;
  }
  // Half-open ranges that together cover bytes 0 to 15 without a gap, so no difference in a
  // trailer goes unnamed.
  const struct {
    int from, to;
    const char* name;
  } kParts[] = {{0, 6, "key A"}, {6, 9, "access bytes"}, {9, 10, "user byte"}, {10, 16, "key B"}};
  for (const auto& p : kParts)
    if (!std::equal(a + p.from, a + p.to, b + p.from)) parts.push_back(p.name);
  return parts;
}

// diff's files: --format names the format of both, --format-a and
// --format-b of one each (two files of different formats, say).
struct DiffOpts {
  std::string a, b, format, format_a, format_b;
};

// Loads both images, compares them block by block and reports in one pass. Differences are a
// normal result, printed first and then signalled through the exit status.
void run_diff(const Context& ctx, const DiffOpts& o) {
  if (!o.format.empty() && (!o.format_a.empty() || !o.format_b.empty()))
    throw UsageError(
        "--format names the format of both A and B: give it or --format-a and "
        "--format-b, not both");
  // A file's own format option wins over the shared one. With neither given, image_format gets an
  // empty format and the path to go by.
  const CardImage a =
      load_image(o.a, o.format_a.empty() ? image_format(o.a, o.format, "--format")
                                         : image_format(o.a, o.format_a, "--format-a"));
  const CardImage b =
      load_image(o.b, o.format_b.empty() ? image_format(o.b, o.format, "--format")
                                         : image_format(o.b, o.format_b, "--format-b"));
  // From here on the geometry of A serves for both, which keeps every block and sector index valid
  // in either image.
  if (a.g.four_k != b.g.four_k) {
    throw UsageError(o.a + " is a " + a.g.name() + " image and " + o.b + " a " + b.g.name() +
                     " image");
  }
  const Geometry& g = a.g;
  std::string human;
  Json diffs = Json::array();
  for (int block = 0; block < g.blocks(); ++block) {
    const bool ka = a.known[static_cast<std::size_t>(block)];
    const bool kb = b.known[static_cast<std::size_t>(block)];
    std::vector<std::string> parts;
    // Known in one image only: the message names the file that lacks it. A block unknown in both
    // counts as no difference, and its bytes are not compared.
    if (ka != kb) {
      parts.push_back(std::string("unknown in ") + (ka ? o.b : o.a));
    } else if (ka) {
      parts = differing_parts(g, block, a.block(block), b.block(block));
    }
    // Whether a key is known is recorded apart from the trailer's bytes, so it is compared apart
    // too. Only its presence is looked at here, not its value.
    if (g.is_trailer(block)) {
      const std::size_t s = static_cast<std::size_t>(g.sector_of(block));
      if (a.key_a[s].has_value() != b.key_a[s].has_value()) parts.push_back("key A known in one");
      if (a.key_b[s].has_value() != b.key_b[s].has_value()) parts.push_back("key B known in one");
    }
    if (parts.empty()) continue;
    std::string line = "block " + std::to_string(block) + ":";
    for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? ", " : " ") + parts[i];
    // Rows are shown only for data blocks known in both images: a trailer's row would print its
    // keys, and unknown bytes have nothing to show.
    if (!g.is_trailer(block) && ka && kb) {
      line += "\n  < " + hexdump_row(a.block(block)) + "\n  > " + hexdump_row(b.block(block));
    }
    human += (human.empty() ? "" : "\n") + line;
    diffs.push_back(Json{{"block", block}, {"parts", parts}});
  }
  const bool same = diffs.empty();
  emit(ctx, same ? "the images are the same" : human,
       Json{{"ok", true}, {"same", same}, {"differences", diffs}});
  // As cmp(1) and diff(1): status 1 when the images differ.
  if (!same) {
    // The verb follows the count: one block "differs", several "differ".
    throw failure_after_output(count_of(static_cast<int>(diffs.size()), "block") + " differ" +
                               (diffs.size() == 1 ? "s" : ""));
  }
}

}  // namespace

void add_convert_commands(CLI::App& app, Context& ctx, Actions& actions,
                          const std::string& format_help) {
  // Separate option objects for convert and diff, each held by its own action, so the values
  // parsed for one command never mix with those of the other.
  auto c = std::make_shared<ConvertOpts>();
  auto* convert = app.add_subcommand("convert", "write a card image in another format (no reader)");
  convert->add_option("IN", c->input, "the image to read")->required();
  convert->add_option("OUT", c->output, "the image to write")->required();
  convert->add_option("--in-format", c->in_format, "format of IN: " + format_help);
  convert->add_option("--out-format", c->out_format, "format of OUT: " + format_help);
  convert->add_flag("--force", c->force, "overwrite OUT if it exists");
  convert->add_option("--fill-unknown", c->fill_unknown,
                      "for raw, eml or pm3 OUT, which cannot mark unknown bytes: write this byte "
                      "(2 hex digits, or zeros) in their place");
  actions.emplace_back(convert, [&ctx, c] { run_convert(ctx, *c); });

  auto* diff = app.add_subcommand("diff", "compare two card images block by block (no reader)");
  auto d = std::make_shared<DiffOpts>();
  diff->add_option("A", d->a, "the first image")->required();
  diff->add_option("B", d->b, "the second image")->required();
  diff->add_option("--format", d->format, "format of both A and B: " + format_help);
  diff->add_option("--format-a", d->format_a, "format of A alone: " + format_help);
  diff->add_option("--format-b", d->format_b, "format of B alone: " + format_help);
  actions.emplace_back(diff, [&ctx, d] { run_diff(ctx, *d); });
}

}  // namespace velkar::cli
