// How the card library fails: bad input (a malformed file, an unknown
// format name, data that must not go to a card), or an operation that the
// reader, the card or the system refused, with the library's result code.
// The C functions turn each into a result code and a message.
#pragma once

#include <stdexcept>
#include <string>

namespace velkar::cardlib {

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

// A file that cannot be read (thrown where the tool's error for it is a
// usage error), or that cannot be written: told apart so that the card
// functions can give their file result for it.
struct FileUsageError : UsageError {
  explicit FileUsageError(const std::string& what) : UsageError(what) {}
};
struct FileFailure : Failure {
  explicit FileFailure(const std::string& what) : Failure(what) {}
};

// The meaning of a library result code, in words, with the code:
// "no response from the reader (-132)".
std::string describe(int code);

// Throws Failure("<doing>: <describe(code)>", code) unless code is RF_OK.
void check(int code, const std::string& doing);

}  // namespace velkar::cardlib
