// The subcommands: each family registers its commands and the action to run
// when one is chosen.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "cli/context.h"

namespace CLI {
class App;
}

namespace velkar::cli {

using Actions = std::vector<std::pair<CLI::App*, std::function<void()>>>;
void add_reader_commands(CLI::App& app, Context& ctx, Actions& actions);
void add_block_commands(CLI::App& app, Context& ctx, Actions& actions);
void add_image_commands(CLI::App& app, Context& ctx, Actions& actions);
void add_value_commands(CLI::App& app, Context& ctx, Actions& actions);

}  // namespace velkar::cli
