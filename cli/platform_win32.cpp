// The tool on Windows: console control events for interrupts, plain file
// creation, and no built-in simulator (it needs a pseudo-terminal).
#include <windows.h>
// After windows.h, which io.h and fcntl.h do not pull in.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "cli/errors.h"
#include "cli/platform.h"

namespace velkar::cli::platform {

const Texts kTexts{
    "velkar: talk to the contactless card reader",
    "serial port index: 0 is the first port (COM1)",
    "serial port name (COM3, \\\\.\\COM12), network port (rfc2217://HOST:PORT, "
    "socket://HOST:PORT), usb:VID:PID[:SERIAL], or auto for the one reader a search finds",
    "not in this build: the built-in simulator is a Linux feature",
    "name the reader with --port N or --device NAME",
};

const bool kHasSimulator = false;
const char* const kNoSimulator = "the built-in simulator is a Linux feature";

std::unique_ptr<BuiltInReader> start_built_in_reader(bool, const std::vector<std::uint8_t>*,
                                                     const std::string&) {
  throw UsageError(std::string("--sim: ") + kNoSimulator);
}

namespace {

// Set from the thread that the system starts for a console event.
std::atomic<bool> g_interrupted{false};

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: g_interrupted = true; return TRUE;
    default: return FALSE;  // closing the console or logging off ends the tool
  }
}

bool is_console(DWORD which) {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

}  // namespace

void catch_interrupts() {
  g_interrupted = false;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

void release_interrupts() { SetConsoleCtrlHandler(on_console_event, FALSE); }

bool interrupted() { return g_interrupted; }

// A console, not just any character device: _isatty is also true for NUL.
bool output_is_terminal() { return is_console(STD_OUTPUT_HANDLE) && is_console(STD_ERROR_HANDLE); }

bool stderr_is_terminal() { return is_console(STD_ERROR_HANDLE); }

// The file takes the access rights of its folder, as every file made there
// does; a user's own folders are that user's alone by default.
}  // namespace velkar::cli::platform
