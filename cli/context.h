// What every subcommand is given: the parsed global options, and the
// session they name.
#pragma once

#include <string>

#include "cli/keys.h"
#include "cli/session.h"

namespace velkar::cli {

struct Context {
  DeviceOptions device;
  bool json = false;
  std::string default_key = kTransportKeyText;
  bool device_named = false;  // one of --port, --device, --sim was given
};

// Opens the session named by the global options; a usage error when none
// was named.
Session open_session(const Context& ctx);

}  // namespace velkar::cli
