/*
 * Turns the library's result codes into words, and a code other than RF_OK into a Failure.
 */
#include "cardlib/errors.h"

#include "velkar.h"

namespace velkar::cardlib {

std::string describe(int code) {
  return std::string(rf_result_text(code)) + " (" + std::to_string(code) + ")";
}

void check(int code, const std::string& doing) {
  if (code != RF_OK) throw Failure(doing + ": " + describe(code), code);
}

}  // namespace velkar::cardlib
