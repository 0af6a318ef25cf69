// Subcommands addressed to the reader itself, the card as a whole, and the
// host-side key calculation: info, card, watch, beep, display, listen,
// calc-key.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "cli/commands.h"
#include "cli/errors.h"
#include "cli/mqtt_watch.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/text.h"
#include "velkar.h"

namespace velkar::cli {

namespace {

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
       Json{{"ok", true},
            {"library", version_text()},
            {"reader", s.where()},
            {"found_baud", s.found_rate() ? Json(s.found_rate()) : Json(nullptr)},
            {"baud", ctx.device.baud},
            {"status", to_hex(status, sizeof status)}});
}

Json card_json(const CardInfo& c) {
  return Json{{"serial", serial_text(c.serial)},
              {"serial_number", c.serial},
              {"answer_word", c.answer_word},
              {"answer_byte", c.answer_byte}};
}

// When an event happened: the wall clock in UTC, as ISO 8601 text with
// milliseconds ("2026-12-25T13:04:05.123Z"), and the monotonic clock in
// nanoseconds from an arbitrary origin, whose differences stay true
// when the wall clock is set.
struct EventTime {
  std::string iso;
  long long monotonic_ns;
};

EventTime event_time() {
  const auto wall = std::chrono::system_clock::now();
  const auto mono = Clock::now();
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  // Days since 1970-01-01 to a civil date (the proleptic Gregorian
  // calendar), counted here so that it is the same on every platform.
  long long days = ms / 86400000;
  long long in_day = ms % 86400000;
  if (in_day < 0) {
    in_day += 86400000;
    --days;
  }
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[64];  // what the format can give for any year, not only four digits
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", year, month,
                day, in_day / 3600000, in_day / 60000 % 60, in_day / 1000 % 60, in_day % 1000);
  return {
      text,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(mono.time_since_epoch()).count())};
}

// Sleeps `total` in short steps, returning early once interrupted.
void pause_unless_interrupted(std::chrono::milliseconds total) {
  const auto until = Clock::now() + total;
  while (!InterruptGuard::interrupted() && Clock::now() < until) {
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(50), until - Clock::now()));
  }
}

// A card counts as gone after this many requests in a row went unanswered:
// one refused request may be a damaged answer, not an empty field.
constexpr int kMissesForRemoval = 2;
constexpr std::chrono::milliseconds kPollInterval{100};

void run_card_removed(const Context& ctx, double timeout) {
  Session s = open_session(ctx);
  InterruptGuard guard;
  const Deadline deadline(timeout);
  std::optional<CardInfo> last;
  int misses = 0;
  bool announced = false;
  for (;;) {
    const auto got = s.try_take_up();
    if (got) {
      last = got;
      misses = 0;
      if (!announced && !ctx.json) std::cerr << "waiting for the card to leave...\n";
      announced = true;
    } else if (++misses >= kMissesForRemoval || !last) {
      break;
    }
    if (InterruptGuard::interrupted()) throw Failure("interrupted before the card left");
    if (deadline.passed())
      throw Failure("the card was still there after " + CLI::detail::to_string(timeout) + " s");
    pause_unless_interrupted(kPollInterval);
  }
  Json j{{"ok", true}, {"removed", last.has_value()}};
  j["serial"] = last ? Json(serial_text(last->serial)) : Json(nullptr);
  emit(ctx, last ? "card " + serial_text(last->serial) + " left the field" : "no card in the field",
       j);
}

void run_card(const Context& ctx, bool wait, double timeout) {
  Session s = open_session(ctx);
  CardInfo c;
  if (wait) {
    InterruptGuard guard;
    const Deadline deadline(timeout);
    if (!ctx.json) std::cerr << "waiting for a card...\n";
    for (;;) {
      if (const auto got = s.try_take_up()) {
        c = *got;
        break;
      }
      if (InterruptGuard::interrupted()) throw Failure("interrupted before a card came");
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
  Json j{{"ok", true}};
  j.update(card_json(c));
  emit(ctx, human, j);
}

// One line an event until SIGINT or SIGTERM: a card came (with its serial)
// or left, the reader went silent or away, the reader is back. A reader
// that is gone is looked for again with a back-off that doubles up to a
// bound, so an unplugged adapter costs little while it is away.
void run_watch(const Context& ctx, const MqttOptions& mqtt) {
  Session s = open_session(ctx);
  const auto publisher = start_publisher(mqtt, s.where());
  InterruptGuard guard;
  if (!ctx.json) std::cerr << "watching " << s.where() << " (Ctrl-C to stop)\n";
  // An event is in the spool (on disk) before it is printed: what a
  // reader of the output has seen is never lost on its way to the broker.
  const auto event = [&](const std::string& human, const Json& j) {
    const EventTime at = event_time();
    Json line{{"event", j["event"]},
              {"ok", !j.contains("error")},
              {"time", at.iso},
              {"monotonic_ns", at.monotonic_ns}};
    for (const auto& [name, value] : j.items()) {
      if (name != "event") line[name] = value;
    }
    if (publisher) publisher->publish(line);
    emit(ctx, at.iso + " " + human, line);
  };
  constexpr std::chrono::milliseconds kFirstRetry{250}, kLongestRetry{4000};
  std::optional<CardInfo> present;
  int misses = 0;
  bool connected = true;
  auto retry = kFirstRetry;
  while (!InterruptGuard::interrupted()) {
    if (!connected) {
      pause_unless_interrupted(retry);
      if (InterruptGuard::interrupted()) break;
      if (!s.reconnect()) {
        retry = std::min(retry * 2, kLongestRetry);
        continue;
      }
      connected = true;
      retry = kFirstRetry;
      event("reader back at " + s.where(), Json{{"event", "reader_back"}, {"reader", s.where()}});
      continue;
    }
    std::optional<CardInfo> got;
    try {
      got = s.try_take_up();
    } catch (const Failure& f) {
      // Whatever card was there is no longer known to be.
      present.reset();
      misses = 0;
      connected = false;
      event("reader gone: " + std::string(f.what()),
            Json{{"event", "reader_gone"}, {"error", f.what()}, {"code", f.code}});
      continue;
    }
    if (got) {
      misses = 0;
      if (present && present->serial != got->serial) {
        event("card out " + serial_text(present->serial),
              Json{{"event", "card_out"}, {"serial", serial_text(present->serial)}});
        present.reset();
      }
      if (!present) {
        Json j{{"event", "card_in"}};
        j.update(card_json(*got));
        event("card in " + serial_text(got->serial), j);
        present = got;
      }
    } else if (present && ++misses >= kMissesForRemoval) {
      event("card out " + serial_text(present->serial),
            Json{{"event", "card_out"}, {"serial", serial_text(present->serial)}});
      present.reset();
      misses = 0;
    }
    pause_unless_interrupted(kPollInterval);
  }
}

void run_beep(const Context& ctx, const std::string& ms_text) {
  const auto ms = static_cast<unsigned short>(parse_integer(ms_text, 0, 65535, "beep time (ms)"));
  Session s = open_session(ctx);
  check(rf_beep(s.handle(), ms), "beep");
  emit(ctx, "beeped for " + std::to_string(ms) + " ms", Json{{"ok", true}, {"ms", ms}});
}

constexpr int kDisplayPositions = 5;

// The display shows five positions; a '.' lights the dot of the digit
// before it and takes no position of its own. Text that the reader would
// show otherwise than typed (cut off, a dot lost or turned into another
// sign) is refused here, since the library sends whatever it is given.
void check_display_text(const std::string& text, bool raw_chars) {
  int positions = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const std::string at = "display text: position " + std::to_string(i + 1);
    if (c == '.') {
      if (i == 0) throw UsageError(at + ": a '.' needs a digit before it to mark");
      if (text[i - 1] == '.')
        throw UsageError(at + ": dots in a row; one dot marks the digit before it");
      if (!std::isdigit(static_cast<unsigned char>(text[i - 1]))) {
        throw UsageError(at + ": a '.' after '" + std::string(1, text[i - 1]) +
                         "' is not shown; only a digit carries a dot");
      }
      continue;
    }
    const bool plain = std::isdigit(static_cast<unsigned char>(c)) || c == ' ' || c == '-';
    if (!plain && !raw_chars) {
      throw UsageError(at + ": '" + std::string(1, c) +
                       "' is not a digit, space or '-'; give --raw-chars to send it as its "
                       "character code");
    }
    ++positions;
  }
  if (positions > kDisplayPositions) {
    throw UsageError("display text: " + std::to_string(positions) +
                     " positions, but the display has five (a '.' shares its digit's position); "
                     "the rest would be dropped");
  }
}

void run_display(const Context& ctx, const std::string& text, bool raw_chars) {
  check_display_text(text, raw_chars);
  Session s = open_session(ctx);
  check(rf_dispmsg(s.handle(), static_cast<unsigned char>(text.size()), text.data()), "display");
  emit(ctx, "displayed \"" + text + "\"", Json{{"ok", true}, {"text", text}});
}

void run_listen(const Context& ctx, int count, double timeout) {
  Session s = open_session(ctx);
  InterruptGuard guard;
  const Deadline deadline(timeout);
  if (!ctx.json) std::cerr << "listening at " << s.where() << " (Ctrl-C to stop)\n";
  int seen = 0;
  while (!InterruptGuard::interrupted() && !deadline.passed() && (count == 0 || seen < count)) {
    unsigned int serial = 0;
    const int rc = GetSN(s.handle(), &serial);
    if (rc == RF_OK) {
      ++seen;
      char human[64];
      std::snprintf(human, sizeof human, "frame: %s (0x%08X)", serial_text(serial).c_str(), serial);
      emit(ctx, human,
           Json{{"ok", true}, {"serial", serial_text(serial)}, {"serial_number", serial}});
    } else if (rc == RF_FAIL) {
      std::cerr << "velkar: a damaged frame was dropped: " << describe(rc) << '\n';
    }
    // RF_NO_RESPONSE: nothing came in this round; keep listening.
  }
  if (count > 0 && seen < count && !InterruptGuard::interrupted()) {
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
       Json{{"ok", true}, {"number", n}, {"key", to_hex(key, sizeof key)}});
}

}  // namespace

void add_reader_commands(CLI::App& app, Context& ctx, Actions& actions) {
  auto* info = app.add_subcommand("info", "show the library version, reader status and line rate");
  actions.emplace_back(info, [&ctx] { run_info(ctx); });

  struct Opts {
    bool wait = false;
    bool wait_removed = false;
    bool raw_chars = false;
    double card_timeout = 0;
    std::string ms, text, number;
    int count = 0;
    double listen_timeout = 0;
  };
  auto o = std::make_shared<Opts>();

  auto* card =
      app.add_subcommand("card", "take up the card in the field: request, anticollision, select");
  auto* wait = card->add_flag("--wait", o->wait, "poll until a card comes");
  card->add_flag("--wait-removed", o->wait_removed,
                 "poll until the card in the field has left (at once when there is none)")
      ->excludes(wait);
  card->add_option("--timeout", o->card_timeout,
                   "with --wait or --wait-removed: give up after this many seconds (0: never)")
      ->check(CLI::NonNegativeNumber);
  actions.emplace_back(card, [&ctx, o] {
    if (o->wait_removed) {
      run_card_removed(ctx, o->card_timeout);
    } else {
      run_card(ctx, o->wait, o->card_timeout);
    }
  });

  auto* watch = app.add_subcommand(
      "watch", "print one line per event (card in or out, reader gone or back) until interrupted");
  auto mqtt = std::make_shared<MqttOptions>();
  add_mqtt_options(*watch, *mqtt);
  actions.emplace_back(watch, [&ctx, mqtt] { run_watch(ctx, *mqtt); });

  auto* beep = app.add_subcommand("beep", "sound the reader's buzzer");
  beep->add_option("MS", o->ms, "how long, in milliseconds (0 to 65535)")->required();
  actions.emplace_back(beep, [&ctx, o] { run_beep(ctx, o->ms); });

  auto* display = app.add_subcommand("display", "show text on the reader's five-digit display");
  display->add_option("TEXT", o->text, "digits, space, '-'; a '.' marks the digit before it")
      ->required();
  display->add_flag("--raw-chars", o->raw_chars,
                    "send other characters too, as their character codes");
  actions.emplace_back(display, [&ctx, o] { run_display(ctx, o->text, o->raw_chars); });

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
