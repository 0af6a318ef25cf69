// The tool on POSIX systems: signals, file modes, and the built-in
// simulator on a pseudo-terminal.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "cli/errors.h"
#include "cli/platform.h"
#include "sim/simulator.h"

namespace velkar::cli::platform {

const Texts kTexts{
    "velkar: talk to the contactless card reader, or to the built-in simulator",
    "serial port index: 0 is the first port (/dev/ttyS0)",
    "serial device path (/dev/ttyUSB0), network port (rfc2217://HOST:PORT, socket://HOST:PORT), "
    "usb:VID:PID[:SERIAL], or auto for the one reader a search finds",
    "use the built-in simulator, with a fresh card or the card IMAGE",
    "name the reader with --port N, --device PATH or --sim",
};

const bool kHasSimulator = true;
const char* const kNoSimulator = "";

namespace {

class SimulatedReader : public BuiltInReader {
 public:
  SimulatedReader(bool four_k, const std::vector<std::uint8_t>* image,
                  const std::string& image_name)
      : sim_(options(four_k)) {
    // The image is loaded before the start, so the reader comes up with that card in place; a null
    // image skips this and keeps the fresh one. When either step throws, sim_ is destroyed as a
    // member, but the destructor below, with its stop(), does not run.
    if (image && !sim_.load_image(*image)) {
      throw Failure("the simulator did not take the image " + image_name);
    }
    if (!sim_.start()) throw Failure("the simulator did not start");
  }
  ~SimulatedReader() override { sim_.stop(); }
  std::string device() const override { return sim_.slave_path(); }

 private:
  // Static because it runs in the initializer list, before sim_ exists.
  static velkar::sim::Options options(bool four_k) {
    velkar::sim::Options o;
    o.four_k = four_k;
    return o;
  }
  velkar::sim::Simulator sim_;
};

// A signal handler may portably write only a few kinds of object, this type among them; volatile
// makes interrupted() read it afresh on each poll.
volatile std::sig_atomic_t g_interrupted = 0;
void on_interrupt(int) { g_interrupted = 1; }

}  // namespace

std::unique_ptr<BuiltInReader> start_built_in_reader(bool four_k,
                                                     const std::vector<std::uint8_t>* image,
                                                     const std::string& image_name) {
  return std::make_unique<SimulatedReader>(four_k, image, image_name);
}

void catch_interrupts() {
  // Cleared before the handlers go in: the other way round, a signal arriving in between would be
  // wiped out.
  g_interrupted = 0;
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
}

void release_interrupts() {
  // Puts back the default action, not whatever handler was there before. The flag stays set, so
  // interrupted() still answers after the release.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

bool interrupted() { return g_interrupted != 0; }

bool output_is_terminal() { return ::isatty(STDOUT_FILENO) && ::isatty(STDERR_FILENO); }

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) != 0; }

}  // namespace velkar::cli::platform
