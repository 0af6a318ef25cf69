// The tool's view of the card library's cardlib/access.h.
#pragma once

#include "cardlib/access.h"

namespace velkar::cli {
using namespace velkar::cardlib;
}  // namespace velkar::cli
