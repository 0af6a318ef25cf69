// What the tool does differently from one system to the next, behind one
// small interface: each build compiles platform_posix.cpp or
// platform_win32.cpp, never both. Everything else in the tool is the same
// source on every system.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace velkar::cli::platform {

// Help and messages that name this system's ports and what it offers.
struct Texts {
  const char* summary;      // the tool's one-line description
  const char* port;         // --port
  const char* device;       // --device
  const char* sim;          // --sim
  const char* name_reader;  // the usage error when no reader is named
};
extern const Texts kTexts;

// The built-in simulator exists on POSIX systems only (it runs a reader on
// a pseudo-terminal). Where it does not, kNoSimulator says why.
extern const bool kHasSimulator;
extern const char* const kNoSimulator;

// A simulated reader with a card in its field, running for as long as the
// object lives.
class BuiltInReader {
 public:
  virtual ~BuiltInReader() = default;
  // What rf_init_device opens to reach it.
  virtual std::string device() const = 0;
};

// Starts one with a fresh card of the given size, or with the card `image`
// (1024 or 4096 bytes) when it is not null. Throws Failure when it cannot.
std::unique_ptr<BuiltInReader> start_built_in_reader(bool four_k,
                                                     const std::vector<std::uint8_t>* image,
                                                     const std::string& image_name);

// From catch_interrupts until release_interrupts, the user's interrupt
// (Ctrl-C; also SIGTERM on POSIX, Ctrl-Break on Windows) sets a flag that
// interrupted() reports, instead of ending the tool.
void catch_interrupts();
void release_interrupts();
bool interrupted();

// Whether stdout and stderr both go to a terminal.
bool output_is_terminal();
// Whether stderr goes to a terminal (a line that redraws itself is for a
// person watching, not for a log).
bool stderr_is_terminal();

}  // namespace velkar::cli::platform
