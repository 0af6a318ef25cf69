#include "cli/errors.h"

#include "velkar.h"

namespace velkar::cli {

std::string describe(int code) {
  const char* words;
  switch (code) {
    case RF_OK: words = "success"; break;
    case RF_FAIL: words = "the reader refused the command or its answer was damaged"; break;
    case RF_WRITE_ERROR: words = "a request byte could not be written to the port"; break;
    case RF_READ_ERROR: words = "the read was refused or its answer was damaged"; break;
    case RF_OPEN_ERROR: words = "port not opened or no reader found"; break;
    case RF_NO_RESPONSE: words = "no response from the reader"; break;
    case RF_PARAM_ERROR: words = "argument out of range"; break;
    default: words = "unknown result"; break;
  }
  return std::string(words) + " (" + std::to_string(code) + ")";
}

void check(int code, const std::string& doing) {
  if (code != RF_OK) throw Failure(doing + ": " + describe(code), code);
}

}  // namespace velkar::cli
