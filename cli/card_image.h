// The tool's view of the card library's cardlib/image.h.
#pragma once

#include "cardlib/image.h"

namespace velkar::cli {
using namespace velkar::cardlib;
}  // namespace velkar::cli
