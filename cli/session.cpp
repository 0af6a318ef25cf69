#include "cli/session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cardlib/handle_link.h"
#include "cli/access.h"
#include "cli/card_link.h"
#include "cli/errors.h"
#include "cli/platform.h"
#include "cli/text.h"
#include "velkar.h"

namespace velkar::cli {

namespace {

// The request mode wakes every card in the field, also one that an earlier
// command left halted.
constexpr unsigned char kRequestMode = RF_REQUEST_ALL;

unsigned char key_mode(KeyType t) { return t == KeyType::A ? RF_KEY_A : RF_KEY_B; }

Bytes sim_image_bytes(const std::string& path) {
  return load_image(path, image_format(path, "")).data;
}

// What a probe found, in words: "permission denied; owned by group ...".
std::string outcome_words(const rf_probe_result& r) {
  std::string words = rf_probe_text(r.outcome);
  if (r.outcome == RF_PROBE_READER) words += " at " + std::to_string(r.baud) + " baud";
  if (r.detail[0] != '\0') words += "; " + terminal_text(r.detail);
  return words;
}

// The system's ports, for a message: "/dev/ttyUSB0 (0403:6001 A1), ...".
std::string listed_ports() {
  std::vector<rf_port_info> ports(static_cast<std::size_t>(std::max(rf_list_ports(nullptr, 0), 0)));
  const int n = rf_list_ports(ports.data(), static_cast<int>(ports.size()));
  ports.resize(static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(ports.size()))));
  if (ports.empty()) return "no serial ports are listed";
  std::string out = "the ports listed are";
  for (const rf_port_info& p : ports) {
    out += std::string(out.back() == 'e' ? " " : ", ") + terminal_text(p.device);
    if (p.vid < 0) continue;
    char id[16];
    std::snprintf(id, sizeof id, " (%04x:%04x", p.vid & 0xFFFF, p.pid & 0xFFFF);
    out += id + std::string(p.serial_number[0] != '\0' ? " " : "") +
           terminal_text(p.serial_number) + ")";
  }
  return out;
}

// Why no reader was reached, from what the last connection start met.
std::string why_not_reached(const std::string& path, const rf_probe_result& why, bool port_opened,
                            int code) {
  if (path.empty()) {
    return port_opened ? rf_probe_text(RF_PROBE_NO_READER) : rf_result_text(code);
  }
  std::string words = outcome_words(why);
  if (path.rfind("usb:", 0) == 0 && why.outcome != RF_PROBE_BAD_NAME) {
    words += "; " + listed_ports();
  }
  return words;
}

// The one reader the search finds, for --device auto; its rate in `rate`.
// Throws Failure listing what was found when there is none or several.
std::string the_one_reader(int& rate) {
  // Room for every listed port: a second call would probe them again.
  std::vector<rf_probe_result> found(
      static_cast<std::size_t>(std::max(rf_list_ports(nullptr, 0), 0)) + 16);
  const int n = rf_find_readers(nullptr, 0, found.data(), static_cast<int>(found.size()));
  found.resize(static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(found.size()))));
  std::vector<const rf_probe_result*> readers;
  std::string seen;
  for (const rf_probe_result& r : found) {
    if (r.outcome == RF_PROBE_READER) readers.push_back(&r);
    seen += "\n  " + terminal_text(r.device) + ": " + outcome_words(r);
  }
  if (readers.size() == 1) {
    rate = readers[0]->baud;
    return readers[0]->device;
  }
  if (found.empty()) throw Failure("--device auto: no serial ports are listed", RF_OPEN_ERROR);
  throw Failure(std::string("--device auto: ") +
                    (readers.empty() ? "no reader found" : "several readers found") +
                    "; the ports probed:" + seen,
                RF_OPEN_ERROR);
}

// The size the card's answer byte tells, if it tells one.
std::optional<bool> answer_says_four_k(const CardInfo& card) {
  if (card.answer_byte == 0x08) return false;
  if (card.answer_byte == 0x18) return true;
  return std::nullopt;
}

// A line on stderr, redrawn in place, while a key search runs long:
// "sector 3: key 5 of 24, about 19 s left".
class KeySearchLine {
 public:
  KeySearchLine(bool shown, int sector, std::size_t total)
      : shown_(shown && total > 1), sector_(sector), total_(total) {}
  ~KeySearchLine() {
    if (drawn_) std::fprintf(stderr, "\r%*s\r", 60, "");
  }
  KeySearchLine(const KeySearchLine&) = delete;
  KeySearchLine& operator=(const KeySearchLine&) = delete;

  void show(std::size_t n) {
    if (!shown_ || n < 2) return;  // the first key needs no line
    const double spent =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double left = spent / static_cast<double>(n - 1) * static_cast<double>(total_ - n + 1);
    std::fprintf(stderr, "\rsector %d: key %zu of %zu, about %.0f s left   ", sector_, n, total_,
                 left);
    std::fflush(stderr);
    drawn_ = true;
  }

 private:
  bool shown_, drawn_ = false;
  int sector_;
  std::size_t total_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

void retry_pause(int attempt) {
  // A damaged answer may still be arriving, byte by byte, when the step is
  // sent again; each wait is longer than the one before, so that a line
  // that has gone quiet is met by the next try. Ends early for the user's
  // interrupt.
  const auto total = std::chrono::milliseconds(attempt <= 1 ? 250 : attempt == 2 ? 1000 : 4000);
  const auto until = std::chrono::steady_clock::now() + total;
  while (!platform::interrupted() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void validate_device_options(DeviceOptions& options) {
  if (options.sim && !platform::kHasSimulator) {
    throw UsageError(std::string("--sim: ") + platform::kNoSimulator);
  }
  if (!options.sim || options.sim_image.empty()) return;
  const Bytes image = sim_image_bytes(options.sim_image);
  const bool four_k = image.size() == 4096;
  if (options.size_given && four_k != options.geometry.four_k) {
    throw UsageError("--sim image " + options.sim_image + " holds " + std::to_string(image.size()) +
                     " bytes, but the card is a " + options.geometry.name() + " card");
  }
  options.geometry.four_k = four_k;
  options.size_given = true;
}

Geometry card_geometry(const DeviceOptions& options, const CardInfo& card) {
  const auto four_k = answer_says_four_k(card);
  Geometry g;
  if (four_k) {
    g.four_k = *four_k;
    if (options.size_given && options.geometry.four_k != g.four_k) {
      throw Failure(std::string("--") + (options.geometry.four_k ? "4k" : "1k") +
                    ": the card answers as a " + g.name() + " card (answer byte " +
                    (g.four_k ? "18" : "08") + "); nothing was written");
    }
    return g;
  }
  if (options.size_given) return options.geometry;
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02X", card.answer_byte);
  throw Failure(std::string("the card's answer byte ") + hex +
                " tells neither a 1 KiB (08) nor a 4 KiB (18) card; give --1k or --4k");
}

Session::Session(const DeviceOptions& options) : options_(options), geometry_(options.geometry) {
  std::string path = options.device;
  if (options.sim) {
    Bytes image;
    if (!options.sim_image.empty()) image = sim_image_bytes(options.sim_image);
    sim_ = platform::start_built_in_reader(
        geometry_.four_k, options.sim_image.empty() ? nullptr : &image, options.sim_image);
    path = sim_->device();
    where_ = "the built-in simulator";
  } else if (path == "auto") {
    int rate = 0;
    path = the_one_reader(rate);
    where_ = terminal_text(path) + " (found by --device auto)";
    if (options.detect_rate) found_rate_ = rate;
  } else if (!path.empty()) {
    where_ = path;
  } else {
    where_ = "port " + std::to_string(options.port);
  }

  if (options.detect_rate && found_rate_ == 0) {
    for (const int rate : {9600, 19200}) {
      const int h = path.empty() ? rf_open(options.port, rate) : rf_open_device(path.c_str(), rate);
      if (h < 0) break;
      unsigned char status[14];
      const bool answered = rf_get_status(h, status) == RF_OK;
      rf_exit(h);
      if (answered) {
        found_rate_ = rate;
        break;
      }
    }
  }

  path_ = path;
  const int code = open_reader();
  if (code < 0) {
    const std::string message = "cannot reach a reader at " + where_ + ": " +
                                why_not_reached(path_, why_, port_opened_, code) + " (" +
                                std::to_string(code) + ")";
    // A device string that cannot name any device is the command line's
    // fault, as any other malformed option.
    if (!path_.empty() && why_.outcome == RF_PROBE_BAD_NAME) {
      throw UsageError("--device: " + message);
    }
    throw Failure(message, code);
  }
}

int Session::open_reader() {
  int code = RF_OPEN_ERROR;
  for (int attempt = 0; attempt <= options_.retries; ++attempt) {
    handle_ = path_.empty() ? rf_init(options_.port, options_.baud)
                            : rf_init_device_ex(path_.c_str(), options_.baud, &why_);
    if (handle_ >= 0) return handle_;
    code = handle_;
    handle_ = -1;
    // A port that does not open will not open the next time either; one
    // that opens may have had its probe's answer damaged: start again. A
    // device's start says which it was; a port index's does not, so the
    // port is opened alone to see.
    if (path_.empty()) {
      const int h = rf_open(options_.port, options_.baud);
      port_opened_ = h >= 0;
      if (h >= 0) rf_exit(h);
    } else {
      port_opened_ = why_.outcome == RF_PROBE_NO_READER;
    }
    if (!port_opened_) break;
    if (attempt < options_.retries) retry_pause(attempt + 1);
  }
  return code;
}

bool Session::reconnect() {
  if (handle_ >= 0) rf_exit(handle_);
  handle_ = -1;
  return open_reader() >= 0;
}

Session::~Session() {
  if (handle_ >= 0) rf_exit(handle_);
  sim_.reset();
}

std::optional<CardInfo> Session::try_take_up() {
  // A refusal means no card (or one that left half-way): wait on. Anything
  // else is the reader or the line failing, which waiting will not mend.
  const auto step = [](int result, const char* what) {
    if (result == RF_FAIL) return false;
    check(result, what);
    return true;
  };
  CardInfo info;
  if (!step(rf_request(handle_, kRequestMode, &info.answer_word), "card request"))
    return std::nullopt;
  unsigned int serial = 0;
  if (!step(rf_anticoll(handle_, 0, &serial), "anticollision")) return std::nullopt;
  info.serial = serial;
  if (!step(rf_select(handle_, serial, &info.answer_byte), "card select")) return std::nullopt;
  return info;
}

CardInfo Session::take_up() {
  static_assert(kRequestMode == RF_REQUEST_ALL, "the card library's take-up asks every card");
  const CardInfo info = take_up_card(handle_, options_.retries, retry_pause);
  if (answer_says_four_k(info) && options_.size_given) card_geometry(options_, info);
  return info;
}

std::vector<std::size_t> Session::search_order(int sector, KeyType type,
                                               const std::vector<KeyCandidate>& keys,
                                               std::size_t* first_group) const {
  std::vector<std::size_t> order;
  std::vector<bool> taken(keys.size(), false);
  const auto take = [&](std::size_t i) {
    if (!taken[i]) order.push_back(i);
    taken[i] = true;
  };
  const auto take_opened = [&](KeyType t) {
    for (const auto& [k, uses] : opened_with_[t == KeyType::A ? 0 : 1]) {
      for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i].key == k) take(i);
    }
  };
  // This type's keys first, then those the image knows for the sector in
  // this slot, then the other type's (one key is often both), then the
  // rest.
  take_opened(type);
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i].sector == sector && keys[i].type != other_type(type)) take(i);
  *first_group = order.empty() ? std::min<std::size_t>(keys.size(), 1) : order.size();
  take_opened(type == KeyType::A ? KeyType::B : KeyType::A);
  for (std::size_t i = 0; i < keys.size(); ++i) take(i);
  return order;
}

// One key of one type; false when the card refused it (or its answer was
// damaged: the two look alike). A missing answer is asked again.
bool Session::try_key(unsigned char sector, KeyType type, const KeyCandidate& key,
                      bool* need_take_up) {
  const unsigned char mode = key_mode(type);
  for (int attempt = 0;; ++attempt) {
    // The library's call for a wrong key takes about a second: the user's
    // interrupt is looked at before each one.
    if (platform::interrupted()) throw Failure("interrupted");
    if (*need_take_up) take_up();
    *need_take_up = false;
    int code = rf_load_key(handle_, mode, sector, key.key.data());
    for (int again = 1; code != RF_OK && again <= options_.retries; ++again) {
      retry_pause(again);
      code = rf_load_key(handle_, mode, sector, key.key.data());
    }
    check(code, "loading a key into the reader");
    last_auth_code_ = rf_authentication(handle_, mode, sector);
    if (last_auth_code_ == RF_OK) return true;
    *need_take_up = true;
    if (last_auth_code_ != RF_NO_RESPONSE) return false;
    if (attempt >= options_.retries) check(last_auth_code_, "authentication");
    retry_pause(attempt + 1);
  }
}

std::optional<Authenticated> Session::authenticate(int sector,
                                                   const std::vector<KeyCandidate>& keys,
                                                   const std::vector<KeyType>& types, bool again) {
  const auto s = static_cast<unsigned char>(sector);
  std::size_t first_group[2] = {0, 0};
  std::vector<std::size_t> order[2];
  for (const KeyType type : types) {
    const int t = type == KeyType::A ? 0 : 1;
    order[t] = search_order(sector, type, keys, &first_group[t]);
  }
  KeySearchLine line(options_.key_progress, sector, keys.size() * types.size());
  bool need_take_up = false;
  std::size_t n = 0;
  const auto fits = [&](KeyType type, std::size_t i) {
    if (!try_key(s, type, keys[i], &need_take_up)) return false;
    auto& opened = opened_with_[type == KeyType::A ? 0 : 1];
    const auto same = [&](const std::pair<Key, int>& e) { return e.first == keys[i].key; };
    const auto was = std::find_if(opened.begin(), opened.end(), same);
    int uses = 1;
    if (was != opened.end()) {
      uses += was->second;
      opened.erase(was);
    }
    const auto at = std::find_if(opened.begin(), opened.end(),
                                 [&](const std::pair<Key, int>& e) { return e.second <= uses; });
    opened.insert(at, {keys[i].key, uses});
    return true;
  };
  for (const KeyType type : types) {
    for (const std::size_t i : order[type == KeyType::A ? 0 : 1]) {
      line.show(++n);
      if (fits(type, i)) return Authenticated{type, i};
    }
  }
  // Nothing fitted: a damaged answer may have hidden the right key. The
  // keys most likely to fit are tried again.
  for (int round = 0; again && round < options_.retries; ++round) {
    retry_pause(round + 1);
    for (const KeyType type : types) {
      const int t = type == KeyType::A ? 0 : 1;
      for (std::size_t j = 0; j < first_group[t]; ++j)
        if (fits(type, order[t][j])) return Authenticated{type, order[t][j]};
    }
  }
  // Leave the card selected for whatever comes next.
  if (need_take_up) take_up();
  return std::nullopt;
}

Authenticated Session::require_auth(int sector, const std::vector<KeyCandidate>& keys,
                                    const std::vector<KeyType>& types) {
  const auto a = authenticate(sector, keys, types);
  if (!a) {
    const std::string tried = types.size() > 1         ? "key A or B"
                              : types[0] == KeyType::A ? "key A"
                                                       : "key B";
    throw Failure("authentication of sector " + std::to_string(sector) +
                      " failed: could not open it as " + tried + " with " + key_sources(keys) +
                      ": " + describe(last_auth_code_),
                  last_auth_code_);
  }
  return *a;
}

const Authenticated& SectorAccess::ensure(int block) {
  const int sector = s_.geometry().sector_of(block);
  if (sector != sector_) {
    sector_ = -1;
    current_ = s_.require_auth(sector, keys_, types_);
    sector_ = sector;
  }
  return current_;
}

int read_block(Session& s, int block, std::uint8_t* data) {
  int code = rf_read(s.handle(), static_cast<unsigned char>(block), data);
  for (int again = 1; code != RF_OK && again <= s.retries(); ++again) {
    retry_pause(again);
    code = rf_read(s.handle(), static_cast<unsigned char>(block), data);
  }
  return code;
}

WriteResult write_block(Session& s, int block, const std::uint8_t* data) {
  WriteResult w;
  for (int attempt = 0;; ++attempt) {
    w.code = rf_write(s.handle(), static_cast<unsigned char>(block), data);
    if (w.code == RF_OK) return w;
    // A refusal and a damaged answer look alike, and a damaged answer
    // may follow a write the card carried out: look before sending it
    // again (a trailer's new conditions may forbid the look).
    w.answer_lost = true;
    int code = RF_OK;
    if (verify_block(s, block, data, &code)) {
      w.code = RF_OK;
      return w;
    }
    w.read_back = code == RF_OK;
    if (attempt >= s.retries() || code == RF_NO_RESPONSE) return w;
    retry_pause(attempt + 1);
  }
}

bool verify_block(Session& s, int block, const std::uint8_t* expected, int* code) {
  SessionLink link(s);
  return link.verify_block(block, expected, code);
}

}  // namespace velkar::cli
