// velkar-sim: a virtual reader and card on a pseudo-terminal. Prints the
// slave path, plays the reader until SIGINT or SIGTERM. SIGUSR1 puts the
// card into the field, SIGUSR2 takes it out.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sim/simulator.h"

namespace {

using velkar::sim::Fault;
using velkar::sim::FaultKind;

// What the command line asks for.
struct Setup {
  velkar::sim::Options options;
  std::string card_path, save_path, link_path;
  bool serial_given = false;
  struct Injected {
    int code;
    Fault fault;
    int times;
  };
  std::vector<Injected> injected;
  bool random = false;
  std::uint32_t seed = 0;
  int percent = 0;
  std::vector<FaultKind> random_kinds;
  // --sector and --sectors: trailers laid over the card, in order.
  struct SectorKeys {
    int sector;
    std::uint8_t trailer[16];
  };
  std::vector<SectorKeys> sectors;
};

// The option values that are checked once the line is read, in the words
// given.
struct Words {
  std::string baud, serial, random, sectors_file;
  std::vector<std::string> faults, sectors;
};

[[noreturn]] void usage_error(const std::string& what) {
  std::fprintf(stderr, "velkar-sim: %s\n(see velkar-sim --help)\n", what.c_str());
  std::exit(2);
}

bool parse_int(const std::string& s, int base, long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtol(s.c_str(), &end, base);
  return errno == 0 && *end == '\0';
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t next = s.find(sep, pos);
    parts.push_back(s.substr(pos, next - pos));
    if (next == std::string::npos) return parts;
    pos = next + 1;
  }
}

// A card image is a regular file of at most 4 KiB: a device or a pipe named
// by mistake is refused instead of read without end.
constexpr std::size_t kLargestImage = 4096;

bool read_file(const std::string& path, std::vector<std::uint8_t>& out) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.resize(kLargestImage + 1);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  if (in.bad()) return false;
  out.resize(static_cast<std::size_t>(in.gcount()));
  return true;
}

// Images hold the card's keys: written for their owner's eyes only, beside
// the target and then renamed, so a crash never leaves half an image.
bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool ok = done == bytes.size() && fsync(fd) == 0;
  if (close(fd) != 0 || !ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

std::string link_target(const std::string& path) {
  char buf[256];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// Makes `link` point at `target`. An existing symbolic link is replaced only
// when it is stale (its terminal is gone) or points at a pseudo-terminal;
// anything else at that path is left alone.
bool make_link(const std::string& link, const std::string& target) {
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      std::fprintf(stderr, "velkar-sim: %s exists and is not a link; not replacing it\n",
                   link.c_str());
      return false;
    }
    const std::string old = link_target(link);
    struct stat t {};
    if (old.rfind("/dev/pts/", 0) != 0 && stat(link.c_str(), &t) == 0) {
      std::fprintf(stderr, "velkar-sim: %s links to %s; not replacing it\n", link.c_str(),
                   old.c_str());
      return false;
    }
    unlink(link.c_str());
  }
  if (symlink(target.c_str(), link.c_str()) != 0) {
    std::fprintf(stderr, "velkar-sim: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

Fault parse_fault(const std::string& text, int& code, int& times) {
  const std::vector<std::string> p = split(text, ':');
  if (p.size() < 2 || p.size() > 4) usage_error("--fault wants CODE:KIND[:PARAM[:TIMES]]");
  long v = 0;
  if (p[0] == "any") {
    code = velkar::sim::kEveryCommand;
  } else if (parse_int(p[0], 16, v) && v >= 0 && v <= 0xFF) {
    code = static_cast<int>(v);
  } else {
    usage_error("--fault: bad command code " + p[0]);
  }
  Fault f;
  if (!velkar::sim::parse_fault_kind(p[1], f.kind)) usage_error("--fault: unknown kind " + p[1]);
  if (p.size() > 2 && !p[2].empty()) {
    if (!parse_int(p[2], 0, v) || v < 0 || v > 100000)
      usage_error("--fault: bad parameter " + p[2]);
    f.param = static_cast<int>(v);
  }
  times = -1;
  if (p.size() > 3) {
    if (!parse_int(p[3], 10, v) || v < 1 || v > 1000000) usage_error("--fault: bad count " + p[3]);
    times = static_cast<int>(v);
  }
  return f;
}

int parse_baud(const std::string& b) {
  if (b != "9600" && b != "19200") usage_error("--baud takes 9600 or 19200");
  return std::stoi(b);
}

std::uint32_t parse_serial(const std::string& s) {
  long v = 0;
  const bool digits =
      std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
  if (s.size() != 8 || !digits || !parse_int(s, 16, v)) usage_error("--serial takes 8 hex digits");
  // Written as the card sends the bytes: the first pair is bits 0-7.
  const auto u = static_cast<std::uint32_t>(v);
  return (u >> 24) | ((u >> 8) & 0xFF00u) | ((u << 8) & 0xFF0000u) | (u << 24);
}

void parse_random_faults(const std::string& text, Setup& setup) {
  const std::vector<std::string> p = split(text, ':');
  long s = 0, pc = 0;
  if (p.size() < 2 || p.size() > 3 || !parse_int(p[0], 0, s) || !parse_int(p[1], 10, pc) || s < 0 ||
      s > 0xFFFFFFFFL || pc < 0 || pc > 100) {
    usage_error("--random-faults wants SEED:PERCENT[:KIND,...]");
  }
  if (p.size() == 3) {
    for (const std::string& k : split(p[2], ',')) {
      FaultKind kind;
      if (!velkar::sim::parse_fault_kind(k, kind))
        usage_error("--random-faults: unknown kind " + k);
      setup.random_kinds.push_back(kind);
    }
  }
  setup.random = true;
  setup.seed = static_cast<std::uint32_t>(s);
  setup.percent = static_cast<int>(pc);
}

bool parse_hex_bytes(const std::string& text, std::size_t count, std::uint8_t* out) {
  if (text.size() != 2 * count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    long v = 0;
    const std::string pair = text.substr(2 * i, 2);
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
        !std::isxdigit(static_cast<unsigned char>(pair[1])) || !parse_int(pair, 16, v))
      return false;
    out[i] = static_cast<std::uint8_t>(v);
  }
  return true;
}

// N:KEYA:ACCESS:KEYB, as --sector and each line of --sectors give it:
// the sector, key A (12 hex digits), the access bytes 6 to 8 (6 hex
// digits) or 6 to 9 with the user byte (8), key B. Access bits that do not
// match their inverse lock a sector for good on a real card and are
// refused: a rehearsal should not differ from the card in that.
Setup::SectorKeys parse_sector(const std::string& text, const std::string& where) {
  const std::vector<std::string> p = split(text, ':');
  const std::string want = where + " wants N:KEYA:ACCESS:KEYB (for example 1:A0A1A2A3A4A5:" +
                           "7F0788:B0B1B2B3B4B5), got '" + text + "'";
  if (p.size() != 4) usage_error(want);
  Setup::SectorKeys s{};
  long n = 0;
  if (!parse_int(p[0], 10, n) || n < 0 || n > 39)
    usage_error(where + ": sector " + p[0] + " is not 0 to 39");
  s.sector = static_cast<int>(n);
  s.trailer[9] = 0x69;
  if (!parse_hex_bytes(p[1], 6, s.trailer)) usage_error(where + ": key A is 12 hex digits");
  if (!parse_hex_bytes(p[2], 3, s.trailer + 6) && !parse_hex_bytes(p[2], 4, s.trailer + 6))
    usage_error(where + ": ACCESS is the access bytes 6 to 8 (6 hex digits) or 6 to 9 (8)");
  if (!parse_hex_bytes(p[3], 6, s.trailer + 10)) usage_error(where + ": key B is 12 hex digits");
  velkar::sim::Condition groups[4];
  if (!velkar::sim::decode_access(s.trailer + 6, groups))
    usage_error(where + ": access bytes " + p[2] +
                " do not hold each bit next to its inverse (a real card would lock the sector)");
  return s;
}

// A --sectors file: one N:KEYA:ACCESS:KEYB a line; '#' starts a comment,
// blank lines are skipped.
void read_sectors_file(const std::string& path, Setup& setup) {
  std::ifstream in(path);
  if (!in) usage_error("--sectors: cannot read " + path);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    line = line.substr(0, line.find('#'));
    line.erase(std::remove_if(line.begin(), line.end(),
                              [](unsigned char c) { return std::isspace(c) != 0; }),
               line.end());
    if (!line.empty())
      setup.sectors.push_back(parse_sector(line, path + " line " + std::to_string(number)));
  }
}

void add_options(CLI::App& app, Setup& setup, Words& words) {
  velkar::sim::Options& o = setup.options;
  app.add_option("--baud", words.baud, "rate the reader listens at when it starts (9600)")
      ->type_name("9600|19200");
  app.add_option("--card", setup.card_path, "load a card image of 1024 or 4096 bytes")
      ->type_name("IMAGE");
  app.add_option("--save", setup.save_path, "write the card's memory to IMAGE on exit")
      ->type_name("IMAGE");
  app.add_flag("--4k", o.four_k, "the fresh card is a 4 KiB card");
  app.add_option("--serial", words.serial,
                 "serial number of the fresh card: 8 hex digits,\n"
                 "the four bytes as the card sends them (78563412)")
      ->type_name("HEX");
  app.add_option("--link", setup.link_path, "also make a symbolic link PATH to the terminal")
      ->type_name("PATH");
  app.add_flag("--wire-time", o.wire_time, "each byte takes 10 bit times at the rate in force");
  app.add_flag("--trace", o.trace,
               "print every frame both ways, with a decode, to stderr\n(key bytes show as **)");
  app.add_flag("--trace-keys", o.trace_keys, "--trace, showing the key bytes too");
  app.add_flag("--announce", o.announce, "send an unasked frame when a card enters the field");
  app.add_option("--fault", words.faults,
                 "inject a fault into the answers to command CODE (hex,\n"
                 "or 'any'); KIND is noise, badcheck, error, silence,\n"
                 "slow, surplus, long or hangup; TIMES how many answers\n"
                 "(all when left out). May be given more than once.")
      ->type_name("CODE:KIND[:PARAM[:TIMES]]")
      ->take_all()
      ->allow_extra_args(false);  // one rule per --fault
  app.add_option("--random-faults", words.random,
                 "hit PERCENT % of the answers with a fault drawn from\n"
                 "the KINDs (all but hangup when left out)")
      ->type_name("SEED:PERCENT[:KIND,...]");
  app.add_option("--sector", words.sectors,
                 "give sector N the trailer KEYA, access bytes 6-8 (or\n"
                 "6-9) in hex, KEYB, over the fresh card or --card;\n"
                 "may be given more than once")
      ->type_name("N:KEYA:ACCESS:KEYB")
      ->take_all()
      ->allow_extra_args(false);
  app.add_option("--sectors", words.sectors_file,
                 "read --sector values from FILE, one a line ('#' comments)")
      ->type_name("FILE");
}

// A value missing at the end of the line, or one given to a flag, told as
// the program always told them. CLI11 starts the message with the option's
// name; anything else is shown as CLI11 words it.
[[noreturn]] void mismatch_error(const CLI::App& app, const std::string& what, int argc,
                                 char** argv) {
  for (const CLI::Option* o : app.get_options()) {
    const std::string name = o->get_name();
    if (what.rfind(name + ":", 0) == 0) usage_error(name + " needs a value");
  }
  const std::string flag = "--" + what.substr(0, what.find(' ')) + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind(flag, 0) == 0)
      usage_error(std::string("unknown option ") + argv[i]);
  }
  usage_error(what);
}

// Reads the command line; prints the help and exits 0 for --help, exits 2
// for a usage error.
Setup parse_command_line(int argc, char** argv) {
  CLI::App app{
      "Plays a contactless card reader with a card in its field on a pseudo-terminal.\n"
      "Prints the terminal's path as the first line on stdout; give that path to\n"
      "rf_init_device or rf_open_device. Runs until SIGINT or SIGTERM.\n"
      "While running: SIGUSR1 puts the card into the field, SIGUSR2 takes it out.\n",
      "velkar-sim"};
  app.set_help_flag("-h,--help", "this text");
  // An option given again replaces its value; flags take none.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.option_defaults()->disable_flag_override();
  // Words that are no option are reported in our own terms below.
  app.allow_extras();
  Setup setup;
  Words words;
  add_options(app, setup, words);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    std::exit(0);
  } catch (const CLI::ArgumentMismatch& e) {
    mismatch_error(app, e.what(), argc, argv);
  } catch (const CLI::ParseError& e) {
    usage_error(e.what());
  }
  if (!app.remaining().empty()) usage_error("unknown option " + app.remaining().front());
  if (app.count("--baud") != 0) setup.options.baud = parse_baud(words.baud);
  if (app.count("--serial") != 0) {
    setup.options.serial = parse_serial(words.serial);
    setup.serial_given = true;
  }
  if (setup.options.trace_keys) setup.options.trace = true;
  for (const std::string& f : words.faults) {
    Setup::Injected in{};
    in.fault = parse_fault(f, in.code, in.times);
    setup.injected.push_back(in);
  }
  if (app.count("--random-faults") != 0) parse_random_faults(words.random, setup);
  if (!words.sectors_file.empty()) read_sectors_file(words.sectors_file, setup);
  for (const std::string& text : words.sectors)
    setup.sectors.push_back(parse_sector(text, "--sector"));
  return setup;
}

// Loads the --card image; exits 2 for one that cannot be read or is no card.
void load_card(velkar::sim::Simulator& sim, const Setup& setup) {
  const std::string& path = setup.card_path;
  std::vector<std::uint8_t> image;
  if (!read_file(path, image)) usage_error("cannot read " + path);
  if (image.size() != 1024 && image.size() != 4096) {
    usage_error(path + " holds " + std::to_string(image.size()) +
                " bytes; a card image holds 1024 or 4096");
  }
  if (setup.options.four_k && image.size() != 4096) usage_error("--4k with a 1024-byte image");
  sim.load_image(image);
  if (setup.serial_given) sim.set_card_serial(setup.options.serial);
}

// Lays the --sector trailers over the card; a sector the card does not
// have is a usage error.
void set_sectors(velkar::sim::Simulator& sim, const Setup& setup) {
  std::vector<std::uint8_t> image = sim.image();
  const int sectors = image.size() == velkar::sim::kImage4K ? 40 : 16;
  for (const Setup::SectorKeys& s : setup.sectors) {
    if (s.sector >= sectors) {
      usage_error("--sector " + std::to_string(s.sector) + ": the card has sectors 0 to " +
                  std::to_string(sectors - 1) + (sectors == 16 ? " (--4k for 40)" : ""));
    }
    const auto at = static_cast<std::size_t>(velkar::sim::Card::trailer_of(s.sector)) * 16;
    std::copy(s.trailer, s.trailer + 16, image.begin() + static_cast<std::ptrdiff_t>(at));
  }
  sim.load_image(image);
}

// Takes the signals in until one says stop: SIGUSR1 and SIGUSR2 move the
// card, SIGINT, SIGTERM and SIGHUP end the wait.
void serve_signals(velkar::sim::Simulator& sim, const sigset_t& set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      sim.insert_card();
    } else if (sig == SIGUSR2) {
      sim.remove_card();
    } else {
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Setup setup = parse_command_line(argc, argv);
  velkar::sim::Simulator sim(setup.options);
  if (!setup.card_path.empty()) load_card(sim, setup);
  if (!setup.sectors.empty()) set_sectors(sim, setup);
  for (const Setup::Injected& in : setup.injected) sim.inject(in.code, in.fault, in.times);
  if (setup.random) sim.inject_random(setup.seed, setup.percent, setup.random_kinds);

  // The signals are taken in by sigwait below; the reader thread inherits
  // the mask and never sees them.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A closed stdout is an error to report and clean up after, not a death.
  signal(SIGPIPE, SIG_IGN);

  if (!sim.start()) {
    std::fprintf(stderr, "velkar-sim: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
    return 1;
  }
  const std::string slave = sim.slave_path();
  const std::string& link_path = setup.link_path;
  // The link first: once the path is printed, everything is ready.
  const bool linked = !link_path.empty() && make_link(link_path, slave);
  if (!link_path.empty() && !linked) {
    sim.stop();
    return 1;
  }
  // Whoever started us learns the path from this line; if it cannot be
  // told (its end of the pipe closed), nobody will use the reader: clean up.
  if (std::printf("%s\n", slave.c_str()) < 0 || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "velkar-sim: cannot write the path to standard output\n");
    sim.stop();
    if (linked && link_target(link_path) == slave) unlink(link_path.c_str());
    return 1;
  }

  serve_signals(sim, set);
  sim.stop();
  int status = 0;
  if (linked && link_target(link_path) == slave) unlink(link_path.c_str());
  if (!setup.save_path.empty() && !write_file(setup.save_path, sim.image())) {
    std::fprintf(stderr, "velkar-sim: cannot write %s\n", setup.save_path.c_str());
    status = 1;
  }
  return status;
}
