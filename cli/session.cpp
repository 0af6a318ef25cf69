#include "cli/session.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/access.h"
#include "cli/errors.h"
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
  std::string words;
  switch (r.outcome) {
    case RF_PROBE_READER: words = "a reader answered at " + std::to_string(r.baud) + " baud"; break;
    case RF_PROBE_NO_DEVICE: words = "no such device"; break;
    case RF_PROBE_PERMISSION: words = "permission denied"; break;
    case RF_PROBE_BUSY: words = "in use by another program"; break;
    case RF_PROBE_NOT_SERIAL: words = "not a serial device"; break;
    case RF_PROBE_NO_READER: words = "no reader answered at 9600 or 19200 baud"; break;
    case RF_PROBE_BAD_NAME: words = "a device string velkar does not understand"; break;
    default: words = "the device could not be opened"; break;
  }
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

// Why no reader was reached at `path` (or port index `port`) after the
// connection start failed with `code`. A port that opens is fine, and the
// start has already found no reader on it: it is not probed again.
std::string why_not_reached(const std::string& path, int port, int baud, int code) {
  const int h = path.empty() ? rf_open(port, baud) : rf_open_device(path.c_str(), baud);
  if (h >= 0) {
    rf_exit(h);
    return "no reader answered at 9600 or 19200 baud";
  }
  if (path.empty()) return rf_result_text(code);
  rf_probe_result r{};
  rf_probe_device(path.c_str(), &r);
  std::string words = outcome_words(r);
  if (path.rfind("usb:", 0) == 0 && r.outcome != RF_PROBE_BAD_NAME) words += "; " + listed_ports();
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

}  // namespace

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
  if (options.size_given) return options.geometry;
  Geometry g;
  switch (card.answer_byte) {
    case 0x08: g.four_k = false; break;
    case 0x18: g.four_k = true; break;
    default: {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%02X", card.answer_byte);
      throw Failure(std::string("the card's answer byte ") + hex +
                    " tells neither a 1 KiB (08) nor a 4 KiB (18) card; give --1k or --4k");
    }
  }
  return g;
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
    throw Failure("cannot reach a reader at " + where_ + ": " +
                      why_not_reached(path_, options_.port, options_.baud, code) + " (" +
                      std::to_string(code) + ")",
                  code);
  }
}

int Session::open_reader() {
  handle_ = path_.empty() ? rf_init(options_.port, options_.baud)
                          : rf_init_device(path_.c_str(), options_.baud);
  if (handle_ >= 0) return handle_;
  const int code = handle_;
  handle_ = -1;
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
  CardInfo info;
  const int request = rf_request(handle_, kRequestMode, &info.answer_word);
  if (request == RF_FAIL) throw Failure("no card in the field: " + describe(request), request);
  check(request, "card request");
  unsigned int serial = 0;
  check(rf_anticoll(handle_, 0, &serial), "anticollision");
  info.serial = serial;
  check(rf_select(handle_, serial, &info.answer_byte), "card select");
  return info;
}

std::optional<Authenticated> Session::authenticate(int sector,
                                                   const std::vector<KeyCandidate>& keys,
                                                   const std::vector<KeyType>& types) {
  const auto s = static_cast<unsigned char>(sector);
  bool need_take_up = false;
  for (const KeyType type : types) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (need_take_up) take_up();
      const unsigned char mode = key_mode(type);
      check(rf_load_key(handle_, mode, s, keys[i].key.data()), "loading a key into the reader");
      last_auth_code_ = rf_authentication(handle_, mode, s);
      if (last_auth_code_ == RF_OK) return Authenticated{type, i};
      if (last_auth_code_ == RF_NO_RESPONSE) check(last_auth_code_, "authentication");
      need_take_up = true;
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
  return rf_read(s.handle(), static_cast<unsigned char>(block), data);
}

bool verify_block(Session& s, int block, const std::uint8_t* expected, int* code) {
  std::uint8_t back[kBlockSize];
  *code = read_block(s, block, back);
  if (*code != RF_OK) return false;
  if (!s.geometry().is_trailer(block)) return std::equal(back, back + kBlockSize, expected);
  // Zeros mean the card hides that part from this key: access bytes of
  // all zeros are never valid, so they cannot be what was written.
  auto hidden = [&](int from, int to) {
    return std::all_of(back + from, back + to, [](std::uint8_t b) { return b == 0; });
  };
  auto same = [&](int from, int to) { return std::equal(back + from, back + to, expected + from); };
  return (hidden(6, 10) || same(6, 10)) && (hidden(10, 16) || same(10, 16));
}

void check_block_data(const Geometry& g, int block, const std::uint8_t* data) {
  if (block == 0 && (data[0] ^ data[1] ^ data[2] ^ data[3]) != data[4]) {
    throw UsageError("block 0: byte 4 must be the exclusive or of the serial bytes 0 to 3");
  }
  if (g.is_trailer(block) && !access_bytes_valid(data)) {
    throw UsageError("block " + std::to_string(block) +
                     " is a sector trailer and its access bytes (6 to 8) are inconsistent; "
                     "writing them would lock the sector for good");
  }
}

}  // namespace velkar::cli
