// How the tool fails: a usage error (exit 2, nothing sent to the card) or a
// failed operation (exit 1), each carrying a message in words and, for an
// operation, the library's result code.
#pragma once

#include <stdexcept>
#include <string>

namespace velkar::cli {

enum Exit : int { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

// Bad input found before anything reached the reader.
struct UsageError : std::runtime_error {
  explicit UsageError(const std::string& what) : std::runtime_error(what) {}
};

// An operation that the reader, the card or the system refused.
struct Failure : std::runtime_error {
  Failure(const std::string& what, int code_) : std::runtime_error(what), code(code_) {}
  explicit Failure(const std::string& what) : std::runtime_error(what), code(0) {}
  int code;  // the library's result code, 0 when none applies
  // The command already printed its result (with "ok": false under
  // --json), so no second JSON object is to follow it.
  bool result_printed = false;
};

// A Failure thrown after the command's result has been printed.
inline Failure failure_after_output(const std::string& what, int code = 0) {
  Failure f(what, code);
  f.result_printed = true;
  return f;
}

// The meaning of a library result code, in words, with the code:
// "no response from the reader (-132)".
std::string describe(int code);

// Throws Failure("<doing>: <describe(code)>", code) unless code is RF_OK.
void check(int code, const std::string& doing);

}  // namespace velkar::cli
