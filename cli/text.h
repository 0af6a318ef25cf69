// Text forms the tool reads and prints (strict hex, numbers, hexdump
// lines, text from outside made safe for a terminal): the card library's.
#pragma once

#include "cardlib/text.h"

namespace velkar::cli {
using namespace velkar::cardlib;
}  // namespace velkar::cli
