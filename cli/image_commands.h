// What the image commands share: dump, restore, convert and diff, each in
// its own file (cmd_dump.cpp, cmd_restore.cpp, cmd_convert.cpp), over the
// card library (cardlib/), which does the card work; these print it.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "cli/card_link.h"
#include "cli/commands.h"
#include "cli/key_options.h"
#include "cli/output.h"

namespace velkar::cli {

struct ImageOpts {
  std::string output, input, format, save_keys, keys_from;
  bool force = false;
  bool append = false;  // --save-keys adds to the file the keys it lacks
  bool all = false;
  bool partial = false;
  bool zero_keys = false;
  bool block0 = false;         // restore writes block 0
  bool dry_run = false;        // restore says what it would change, writes nothing
  bool strict_serial = false;  // restore refuses another card's image
  KeyOptions keys;
};

// "1-3, 5, 9-12".
std::string ranges(const std::vector<int>& numbers);

void run_dump(const Context& ctx, const ImageOpts& o);
void run_restore(const Context& ctx, const ImageOpts& o);
// convert and diff, with the help text of a format option.
void add_convert_commands(CLI::App& app, Context& ctx, Actions& actions,
                          const std::string& format_help);

}  // namespace velkar::cli
