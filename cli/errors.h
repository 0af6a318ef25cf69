// How the tool fails: a usage error (exit 2, nothing sent to the card) or a
// failed operation (exit 1), each carrying a message in words and, for an
// operation, the library's result code. The errors are the card library's,
// so that what it refuses reaches the user as it says it.
#pragma once

#include <string>

#include "cardlib/errors.h"

namespace velkar::cli {

using namespace velkar::cardlib;

enum Exit : int { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

// A Failure thrown after the command's result has been printed.
inline Failure failure_after_output(const std::string& what, int code = 0) {
  Failure f(what, code);
  f.result_printed = true;
  return f;
}

}  // namespace velkar::cli
