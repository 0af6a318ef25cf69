// Subcommands addressed to the reader itself, the card as a whole, and the
// host-side key calculation: info, card, beep, display, listen, calc-key.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include "errors.h"
#include "output.h"
#include "text.h"
#include "velkar.h"

namespace velkar::cli {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;
void on_interrupt(int) { g_interrupted = 1; }

using Clock = std::chrono::steady_clock;

// A deadline `seconds` from now; 0 means none.
struct Deadline {
  explicit Deadline(double seconds)
      : set(seconds > 0),
        at(Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))) {}
  bool passed() const { return set && Clock::now() >= at; }
  bool set;
  Clock::time_point at;
};

std::string version_text() {
  char version[16];
  rf_lib_ver(version);
  return std::string(version, version + 15);
}

void run_info(const Context& ctx) {
  Context probing = ctx;
  probing.device.detect_rate = true;
  Session s = open_session(probing);
  unsigned char status[14];
  check(rf_get_status(s.handle(), status), "reading the reader's status");
  const std::string found = s.found_rate() ? std::to_string(s.found_rate()) + " baud"
                                           : "unknown (no status at 9600 or 19200 baud)";
  std::string printable;
  for (const unsigned char c : status)
    printable.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
  const std::string human =
      "library:    " + version_text() + "\nreader at:  " + s.where() + "\nfound at:   " + found +
      "\nline rate:  " + std::to_string(ctx.device.baud) + " baud" +
      "\nstatus:     " + to_hex(status, sizeof status) + "  |" + printable + "|";
  emit(ctx, human,
       JsonObject()
           .str("library", version_text())
           .str("reader", s.where())
           .raw("found_baud", s.found_rate() ? std::to_string(s.found_rate()) : "null")
           .num("baud", ctx.device.baud)
           .str("status", to_hex(status, sizeof status)));
}

JsonObject card_json(const CardInfo& c) {
  return JsonObject()
      .str("serial", serial_text(c.serial))
      .num("serial_number", c.serial)
      .num("answer_word", c.answer_word)
      .num("answer_byte", c.answer_byte);
}

void run_card(const Context& ctx, bool wait, double timeout) {
  Session s = open_session(ctx);
  CardInfo c;
  if (wait) {
    std::signal(SIGINT, on_interrupt);
    const Deadline deadline(timeout);
    if (!ctx.json) std::cerr << "waiting for a card...\n";
    for (;;) {
      if (const auto got = s.try_take_up()) {
        c = *got;
        break;
      }
      if (g_interrupted) throw Failure("interrupted before a card came");
      if (deadline.passed())
        throw Failure("no card came within " + CLI::detail::to_string(timeout) + " s");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } else {
    c = s.take_up();
  }
  char human[160];
  std::snprintf(human, sizeof human,
                "serial:       %s (0x%08X)\nanswer word:  %04X\nanswer byte:  %02X",
                serial_text(c.serial).c_str(), c.serial, c.answer_word, c.answer_byte);
  emit(ctx, human, card_json(c));
}

void run_beep(const Context& ctx, const std::string& ms_text) {
  const auto ms = static_cast<unsigned short>(parse_integer(ms_text, 0, 65535, "beep time (ms)"));
  Session s = open_session(ctx);
  check(rf_beep(s.handle(), ms), "beep");
  emit(ctx, "beeped for " + std::to_string(ms) + " ms",
       JsonObject().boolean("ok", true).num("ms", ms));
}

void run_display(const Context& ctx, const std::string& text) {
  if (text.size() > 255) throw UsageError("display text: at most 255 characters");
  Session s = open_session(ctx);
  check(rf_dispmsg(s.handle(), static_cast<unsigned char>(text.size()), text.data()), "display");
  emit(ctx, "displayed \"" + text + "\"", JsonObject().boolean("ok", true).str("text", text));
}

void run_listen(const Context& ctx, int count, double timeout) {
  Session s = open_session(ctx);
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
  const Deadline deadline(timeout);
  if (!ctx.json) std::cerr << "listening at " << s.where() << " (Ctrl-C to stop)\n";
  int seen = 0;
  while (!g_interrupted && !deadline.passed() && (count == 0 || seen < count)) {
    unsigned int serial = 0;
    const int rc = GetSN(s.handle(), &serial);
    if (rc == RF_OK) {
      ++seen;
      char human[64];
      std::snprintf(human, sizeof human, "frame: %s (0x%08X)", serial_text(serial).c_str(), serial);
      emit(ctx, human,
           JsonObject().str("serial", serial_text(serial)).num("serial_number", serial));
    } else if (rc == RF_FAIL) {
      std::cerr << "velkar: a damaged frame was dropped: " << describe(rc) << '\n';
    }
    // RF_NO_RESPONSE: nothing came in this round; keep listening.
  }
  if (count > 0 && seen < count && !g_interrupted) {
    throw Failure(std::to_string(seen) + " of " + std::to_string(count) + " frames came within " +
                  CLI::detail::to_string(timeout) + " s");
  }
}

void run_calc_key(const Context& ctx, const std::string& number_text) {
  const long long n = parse_integer(number_text, -2147483648LL, 4294967295LL, "number");
  // The key depends on the number's four bytes only, so a number above
  // INT_MAX means the same bytes as its 32-bit two's-complement twin.
  const auto bits = static_cast<std::uint32_t>(n);
  int number;
  static_assert(sizeof number == sizeof bits, "32-bit int");
  std::memcpy(&number, &bits, sizeof number);
  unsigned char key[6];
  rf_CalPWD(number, key);
  emit(ctx, to_hex(key, sizeof key),
       JsonObject().num("number", n).str("key", to_hex(key, sizeof key)));
}

}  // namespace

void add_reader_commands(CLI::App& app, Context& ctx, Actions& actions) {
  auto* info = app.add_subcommand("info", "show the library version, reader status and line rate");
  actions.emplace_back(info, [&ctx] { run_info(ctx); });

  struct Opts {
    bool wait = false;
    double card_timeout = 0;
    std::string ms, text, number;
    int count = 0;
    double listen_timeout = 0;
  };
  auto o = std::make_shared<Opts>();

  auto* card =
      app.add_subcommand("card", "take up the card in the field: request, anticollision, select");
  card->add_flag("--wait", o->wait, "poll until a card comes");
  card->add_option("--timeout", o->card_timeout,
                   "with --wait: give up after this many seconds (0: never)")
      ->check(CLI::NonNegativeNumber);
  actions.emplace_back(card, [&ctx, o] { run_card(ctx, o->wait, o->card_timeout); });

  auto* beep = app.add_subcommand("beep", "sound the reader's buzzer");
  beep->add_option("MS", o->ms, "how long, in milliseconds (0 to 65535)")->required();
  actions.emplace_back(beep, [&ctx, o] { run_beep(ctx, o->ms); });

  auto* display = app.add_subcommand("display", "show text on the reader's five-digit display");
  display->add_option("TEXT", o->text, "digits; a '.' marks the digit before it")->required();
  actions.emplace_back(display, [&ctx, o] { run_display(ctx, o->text); });

  auto* listen = app.add_subcommand("listen", "print each frame the reader sends unasked");
  listen->add_option("--count", o->count, "stop after this many frames (0: never)")
      ->check(CLI::NonNegativeNumber);
  listen->add_option("--timeout", o->listen_timeout, "stop after this many seconds (0: never)")
      ->check(CLI::NonNegativeNumber);
  actions.emplace_back(listen, [&ctx, o] { run_listen(ctx, o->count, o->listen_timeout); });

  auto* calc = app.add_subcommand("calc-key", "compute the 6-byte key for a number (no reader)");
  calc->add_option("NUMBER", o->number, "a 32-bit number, decimal or 0x hex")->required();
  actions.emplace_back(calc, [&ctx, o] { run_calc_key(ctx, o->number); });
}

}  // namespace velkar::cli
