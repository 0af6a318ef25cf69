// `velkar ports`: the system's serial ports, and with --probe which of them
// a reader answers on.
#pragma once

#include "cli/commands.h"

namespace velkar::cli {

void add_port_commands(CLI::App& app, Context& ctx, Actions& actions);

}  // namespace velkar::cli
