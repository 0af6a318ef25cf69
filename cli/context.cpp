#include "cli/context.h"

#include "cli/errors.h"
#include "cli/platform.h"

namespace velkar::cli {

Session open_session(const Context& ctx) {
  if (!ctx.device_named) throw UsageError(platform::kTexts.name_reader);
  return Session(ctx.device);
}

}  // namespace velkar::cli
