// velkar.hpp — the C++ interface to velkar, over the C functions of velkar.h.
//
//   #include <velkar.hpp>
//
//   auto reader = velkar::Reader::init("/dev/ttyUSB0", 19200);  // rf_init_device
//   const unsigned int serial = reader.card();                   // rf_card
//   reader.load_key(velkar::key_a, 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
//   reader.authentication(velkar::key_a, 1);
//   const velkar::BlockData data = reader.read(4);               // 16 bytes
//   // leaving the scope calls rf_exit
//
// Header only; link the velkar library. Every library function rf_NAME is
// the Reader method NAME (rf_HL_read is hl_read, GetSN is get_sn); rf_init,
// rf_open, rf_init_device and rf_open_device are Reader::init and
// Reader::open, rf_exit is the destructor (or close()), and rf_lib_ver and
// rf_CalPWD, which need no reader, are the free functions lib_ver() and
// cal_pwd().
//
// Results: a call that does not return RF_OK throws velkar::Error, which
// carries the result code; outputs are returned by value. Buffers of a
// fixed width are std::array (Key, BlockData, ReaderStatus), so a wrong
// width does not compile; built as C++20, every such argument also takes a
// std::span of the same fixed extent (a C array, or part of a larger
// buffer), and the reads have overloads that fill a caller's span. Hex text
// is a std::string_view of exactly the width the library reads (12 or 32
// characters), checked before the call (std::invalid_argument), because the
// library reads that many characters whatever the string holds. A device
// named by a string that does not open or start throws velkar::OpenError,
// an Error that also carries the library's reason.
//
// Finding the reader: list_ports() (PortInfo), probe() and find_readers()
// (ProbeResult); a Reader opens "usb:VID:PID[:SERIAL]" and "auto" as the C
// functions do. A velkar::Trace object sends every frame to a callable for
// as long as it lives. Error messages use the library's rf_result_name and
// rf_result_text.
//
// A Reader is move-only and owns its handle: the moved-from Reader holds
// none and closes nothing. Calls on one Reader must not overlap (the
// library's rule for one handle); different Readers are independent.
#ifndef VELKAR_HPP
#define VELKAR_HPP

#if defined(_MSVC_LANG) && _MSVC_LANG > __cplusplus
#define VELKAR_HPP_CPLUSPLUS _MSVC_LANG
#else
#define VELKAR_HPP_CPLUSPLUS __cplusplus
#endif
#if VELKAR_HPP_CPLUSPLUS < 201703L
#error "velkar.hpp needs C++17 or later; C programs and older C++ use velkar.h"
#endif

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if VELKAR_HPP_CPLUSPLUS >= 202002L && __has_include(<span>)
#include <span>
#endif
#if defined(__cpp_lib_span) && __cpp_lib_span >= 202002L
#define VELKAR_HPP_SPAN 1
#endif

#include "velkar.h"

namespace velkar {

// Mode bytes as the reader reads them. The library passes every mode byte
// on unchanged; these name the usual values.
inline constexpr unsigned char key_a = 0;
inline constexpr unsigned char key_b = 4;
inline constexpr unsigned char request_idle = 0;
inline constexpr unsigned char request_all = 1;

using Key = std::array<unsigned char, 6>;
using BlockData = std::array<unsigned char, 16>;
using ReaderStatus = std::array<unsigned char, 14>;
using AccessBits = std::array<unsigned char, 4>;  // rf_changeb3's four access values, each 0-7

// rf_result_name: the name of a result code ("RF_NO_RESPONSE"), or
// "RF_UNKNOWN" for a value that is no result code. Static text.
inline const char *result_name(int code) noexcept { return ::rf_result_name(code); }
// rf_result_text: one line on a result code ("no response from the reader").
inline const char *result_text(int code) noexcept { return ::rf_result_text(code); }

// A library call that did not return RF_OK. what() reads
// "FUNCTION returned NAME (CODE): TEXT" with the library's name and text
// of the code, for example "rf_read returned RF_READ_ERROR (-128): ...".
class Error : public std::runtime_error {
 public:
  // `function` must outlive the exception (the wrapper passes literals).
  Error(int code, const char *function)
      : std::runtime_error(std::string(function) + " returned " + result_name(code) + " (" +
                           std::to_string(code) + "): " + result_text(code)),
        code_(code),
        function_(function) {}

  int code() const noexcept { return code_; }                       // RF_FAIL, RF_NO_RESPONSE, ...
  const char *name() const noexcept { return result_name(code_); }  // "RF_FAIL", ...
  const char *function() const noexcept { return function_; }       // "rf_read", ...

 private:
  int code_;
  const char *function_;
};

// rf_HL_read's outputs: the block and the serial number the reader reports.
struct HLRead {
  BlockData data;
  unsigned int serial;
};
// rf_HL_readhex's outputs: the block as 32 upper-case hex characters.
struct HLReadHex {
  std::string text;
  unsigned int serial;
};
// rf_HL_increment's and rf_HL_decrement's outputs, as the reader reports them.
struct HLValue {
  unsigned int serial;
  int value;
};

namespace detail {

inline void check(int code, const char *function) {
  if (code != RF_OK) throw Error(code, function);
}

// The library reads exactly `chars` characters of hex text, so a shorter
// string would be read past its end and a longer one silently cut.
inline const char *hex_text(std::string_view text, std::size_t chars, const char *what) {
  if (text.size() != chars) {
    throw std::invalid_argument(std::string(what) + " must be " + std::to_string(chars) +
                                " hex characters, not " + std::to_string(text.size()));
  }
  return text.data();
}

// The number's four bytes as the int rf_CalPWD takes (the same bits, without
// relying on how an out-of-range conversion is defined).
constexpr int as_int(unsigned int number) noexcept {
  return number <= static_cast<unsigned int>(INT_MAX) ? static_cast<int>(number)
                                                      : -static_cast<int>(~number) - 1;
}

}  // namespace detail

// rf_lib_ver: the library's version text, e.g. "ZAV_K8LIB_V3.00".
inline std::string lib_ver() {
  std::array<char, 16> version{};
  detail::check(::rf_lib_ver(version.data()), "rf_lib_ver");
  return std::string(version.begin(), std::find(version.begin(), version.end(), '\0'));
}

// rf_CalPWD: the 6-byte key computed from the four bytes of `number` (an int
// converts to the same bytes: -1 and 0xFFFFFFFF give one key).
inline Key cal_pwd(unsigned int number) noexcept {
  Key key{};
  ::rf_CalPWD(detail::as_int(number), key.data());
  return key;
}
#ifdef VELKAR_HPP_SPAN
inline void cal_pwd(unsigned int number, std::span<unsigned char, 6> key) noexcept {
  ::rf_CalPWD(detail::as_int(number), key.data());
}
#endif

// --- finding the reader --------------------------------------------------

// One serial port as rf_list_ports describes it; texts are "" where the
// system does not say.
struct PortInfo {
  std::string device;          // the name Reader::open takes: "/dev/ttyUSB0", "COM3"
  std::string stable_path;     // a name that survives replugging, or ""
  int kind = RF_PORT_UNKNOWN;  // RF_PORT_*
  int vid = -1;                // USB vendor ID; -1 when not USB
  int pid = -1;                // USB product ID; -1 when not USB
  std::string serial_number, manufacturer, product, interface_name, location;
  std::string description;  // one line for a person
  std::string hardware_id;  // "USB VID:PID=0403:6001 SER=A1 LOCATION=1-1.2:1.0"

  bool is_usb() const noexcept { return vid >= 0; }
};

// What a probe of one device found.
struct ProbeResult {
  std::string device;                 // as given or listed
  int outcome = RF_PROBE_NOT_OPENED;  // RF_PROBE_*
  int baud = 0;                       // 9600 or 19200 when a reader answered, else 0
  std::string detail;                 // more words on the outcome, or ""

  bool found() const noexcept { return outcome == RF_PROBE_READER; }
};

namespace detail {

inline std::string text_field(const char (&field)[RF_TEXT_SIZE]) {
  return std::string(field, std::find(field, field + RF_TEXT_SIZE, '\0'));
}

inline PortInfo port_info(const rf_port_info &p) {
  return PortInfo{text_field(p.device),
                  text_field(p.stable_path),
                  p.kind,
                  p.vid,
                  p.pid,
                  text_field(p.serial_number),
                  text_field(p.manufacturer),
                  text_field(p.product),
                  text_field(p.interface_name),
                  text_field(p.location),
                  text_field(p.description),
                  text_field(p.hardware_id)};
}

inline ProbeResult probe_result(const rf_probe_result &r) {
  return ProbeResult{text_field(r.device), r.outcome, r.baud, text_field(r.detail)};
}

// The C functions take a zero-terminated name: one with a zero byte in it
// would open a different device than the one named.
inline const char *device_name(const std::string &device) {
  if (device.find('\0') != std::string::npos) {
    throw std::invalid_argument("device name must not contain a zero byte");
  }
  return device.c_str();
}

}  // namespace detail

// rf_probe_text: the words for an outcome RF_PROBE_* ("permission denied"),
// or "unknown outcome". Static text.
inline const char *probe_text(int outcome) noexcept { return ::rf_probe_text(outcome); }

// A device named by a string that did not open, or whose reader did not
// start: the Error of rf_open_device or rf_init_device (what() and
// function() as for any Error), carrying the reason the library gave for
// that very attempt (rf_open_device_ex, rf_init_device_ex).
class OpenError : public Error {
 public:
  OpenError(int code, const char *function, const rf_probe_result &why)
      : Error(code, function), why_(detail::probe_result(why)) {}

  const ProbeResult &probe() const noexcept { return why_; }  // device, outcome, detail
  int outcome() const noexcept { return why_.outcome; }       // RF_PROBE_*
  const char *reason() const noexcept { return probe_text(why_.outcome); }
  const std::string &detail() const noexcept { return why_.detail; }  // or ""
  // The reason and its detail for a person: "permission denied; owned by
  // group dialout: ...".
  std::string words() const {
    return std::string(reason()) + (why_.detail.empty() ? "" : "; " + why_.detail);
  }

 private:
  ProbeResult why_;
};

// rf_list_ports: the serial ports the system has, sorted by device name.
// Opens no port and sends nothing.
inline std::vector<PortInfo> list_ports() {
  std::vector<rf_port_info> table;
  int found = ::rf_list_ports(nullptr, 0);
  // A port may come between the count and the listing: list again then.
  while (found >= 0 && static_cast<std::size_t>(found) > table.size()) {
    table.resize(static_cast<std::size_t>(found));
    found = ::rf_list_ports(table.data(), found);
  }
  if (found < 0) throw Error(found, "rf_list_ports");
  std::vector<PortInfo> ports;
  ports.reserve(static_cast<std::size_t>(found));
  for (int i = 0; i < found; ++i) ports.push_back(detail::port_info(table[i]));
  return ports;
}

// rf_probe_device: open `device` (any name Reader::open takes but "auto"),
// look for a reader at 9600, then 19200 baud, and close it again. Sends
// bytes to the device; up to about 2.5 s when no reader answers.
inline ProbeResult probe(const std::string &device) {
  rf_probe_result result{};
  const int code = ::rf_probe_device(detail::device_name(device), &result);
  if (code < 0) throw Error(code, "rf_probe_device");
  return detail::probe_result(result);
}

// rf_find_readers: probe every listed port and then `extra` devices, all at
// once. Sends bytes to every port it opens: run it only when asked to.
inline std::vector<ProbeResult> find_readers(const std::vector<std::string> &extra = {}) {
  std::vector<const char *> names;
  names.reserve(extra.size());
  for (const std::string &device : extra) names.push_back(detail::device_name(device));
  if (extra.size() > static_cast<std::size_t>(INT_MAX) - 64) {
    throw std::invalid_argument("too many extra devices");
  }
  const int extra_count = static_cast<int>(extra.size());
  // Room for the ports listed now and some that may come meanwhile, as a
  // second search would send bytes to every port again.
  const int listed = ::rf_list_ports(nullptr, 0);
  std::vector<rf_probe_result> results(static_cast<std::size_t>(std::max(listed, 0)) +
                                       extra.size() + 16);
  int probed = 0;
  while (true) {
    probed = ::rf_find_readers(names.data(), extra_count, results.data(),
                               static_cast<int>(results.size()));
    if (probed < 0) throw Error(probed, "rf_find_readers");
    if (static_cast<std::size_t>(probed) <= results.size()) break;
    results.resize(static_cast<std::size_t>(probed));
  }
  std::vector<ProbeResult> out;
  out.reserve(static_cast<std::size_t>(probed));
  for (int i = 0; i < probed; ++i) out.push_back(detail::probe_result(results[i]));
  return out;
}

// --- the frame trace -------------------------------------------------------

// One traced frame: RF_TRACE_SENT or RF_TRACE_RECEIVED, the handle, the
// bytes (valid during the call only) and a monotonic time in nanoseconds.
struct TraceFrame {
  int direction;
  int handle;
  const unsigned char *bytes;
  std::size_t length;
  rf_time_ns time_ns;
};

// rf_set_trace: install `hook` with `context` and `flags` (0 or
// RF_TRACE_KEYS) for every handle of the process; nullptr removes it.
inline void set_trace(rf_trace_hook hook, void *context = nullptr, int flags = 0) {
  detail::check(::rf_set_trace(hook, context, flags), "rf_set_trace");
}

// A trace to a C++ callable for as long as the object lives: installed by
// the constructor, removed by the destructor, which returns once the
// callable is running in no thread. The callable runs in the thread of each
// command; an exception it throws is caught and dropped, never passed into
// the library. Key bytes show as 0x00 unless `keys` is true. The process has
// one trace: a newer Trace replaces an older one, and destroying either
// removes whichever is installed.
class Trace {
 public:
  using Function = std::function<void(const TraceFrame &)>;

  explicit Trace(Function function, bool keys = false) : function_(std::move(function)) {
    set_trace(&Trace::call, this, keys ? RF_TRACE_KEYS : 0);
  }
  Trace(const Trace &) = delete;
  Trace &operator=(const Trace &) = delete;
  ~Trace() { ::rf_set_trace(nullptr, nullptr, 0); }

 private:
  static void VELKAR_CALL call(void *context, int direction, int handle, const unsigned char *bytes,
                               int length, rf_time_ns time_ns) noexcept {
    try {
      static_cast<Trace *>(context)->function_(TraceFrame{
          direction, handle, bytes, static_cast<std::size_t>(length < 0 ? 0 : length), time_ns});
    } catch (...) {  // the library has no way to take an exception
    }
  }

  Function function_;
};

// ---- Card images, access conditions, key files --------------------------

// A card function's failure: the result code, and the library's message
// naming the file and the line or field (never a key).
class CardError : public Error {
 public:
  CardError(int code, const char *function, const char *message)
      : Error(code, function), text_(std::string(Error::what()) + ": " + message) {}
  const char *what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

namespace detail {

// A message buffer for a card function.
struct Message {
  char text[RF_TEXT_SIZE] = {};
};

inline const char *format_arg(const std::string &format) {
  return format.empty() ? nullptr : format.c_str();
}

// For the functions that return a size or a count: any negative result.
inline int card_check(int code, const char *function, const Message &m) {
  if (code < 0) throw CardError(code, function, m.text);
  return code;
}
// For the others: any result but RF_OK.
inline void card_ok(int code, const char *function, const Message &m) {
  if (code != RF_OK) throw CardError(code, function, m.text);
}

}  // namespace detail

// What a card answered when it was taken up.
struct CardAnswers {
  unsigned int serial = 0;         // as rf_card gives it
  unsigned short answer_word = 0;  // rf_request's
  unsigned char answer_byte = 0;   // rf_select's
};

// rf_image_*: a card image, owned (freed when it goes). Move-only.
class Image {
 public:
  // rf_image_new: a card of `size_kib` (1 or 4) with nothing known.
  explicit Image(int size_kib = 1) : image_(::rf_image_new(size_kib)) {
    if (image_ == nullptr) throw Error(RF_PARAM_ERROR, "rf_image_new");
  }
  ~Image() { ::rf_image_free(image_); }
  Image(Image &&other) noexcept : image_(std::exchange(other.image_, nullptr)) {}
  Image &operator=(Image &&other) noexcept {
    if (this != &other) {
      ::rf_image_free(image_);
      image_ = std::exchange(other.image_, nullptr);
    }
    return *this;
  }
  Image(const Image &) = delete;
  Image &operator=(const Image &) = delete;

  // rf_image_load: `format` "" chooses by the extension (and a .json
  // file's content). Throws CardError.
  [[nodiscard]] static Image load(const std::string &path, const std::string &format = "") {
    detail::Message m;
    rf_image *image = nullptr;
    detail::card_ok(::rf_image_load(path.c_str(), detail::format_arg(format), &image, m.text),
                    "rf_image_load", m);
    return Image(image);
  }
  // rf_image_decode: from a file's bytes; `name` stands for the file.
  [[nodiscard]] static Image decode(const std::string &bytes, const std::string &format,
                                    const std::string &name = "") {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX))
      throw Error(RF_PARAM_ERROR, "rf_image_decode");
    detail::Message m;
    rf_image *image = nullptr;
    detail::card_ok(::rf_image_decode(reinterpret_cast<const unsigned char *>(bytes.data()),
                                      static_cast<int>(bytes.size()), detail::format_arg(format),
                                      name.c_str(), &image, m.text),
                    "rf_image_decode", m);
    return Image(image);
  }

  // rf_image_save: `fill` -1 refuses unknown bytes where the format cannot
  // mark them, 0-255 writes that byte there.
  void save(const std::string &path, const std::string &format = "", int fill = -1,
            bool force = false) const {
    detail::Message m;
    detail::card_ok(::rf_image_save(image_, path.c_str(), detail::format_arg(format), fill,
                                    force ? RF_SAVE_FORCE : 0, m.text),
                    "rf_image_save", m);
  }
  // rf_image_encode: the file's bytes.
  std::string encode(const std::string &format = "json", int fill = -1) const {
    detail::Message m;
    const int size = detail::card_check(
        ::rf_image_encode(image_, format.c_str(), fill, nullptr, 0, m.text), "rf_image_encode", m);
    std::string out(static_cast<std::size_t>(size), '\0');
    detail::card_check(::rf_image_encode(image_, format.c_str(), fill,
                                         reinterpret_cast<unsigned char *>(&out[0]), size, m.text),
                       "rf_image_encode", m);
    return out;
  }

  // rf_image_geometry: 1 or 4 (KiB), and the number of blocks and sectors.
  int size_kib() const { return ::rf_image_geometry(image_, nullptr, nullptr); }
  int blocks() const {
    int blocks = 0;
    ::rf_image_geometry(image_, &blocks, nullptr);
    return blocks;
  }
  int sectors() const {
    int sectors = 0;
    ::rf_image_geometry(image_, nullptr, &sectors);
    return sectors;
  }

  // rf_image_block: the block's bytes, or nullopt when unknown.
  std::optional<BlockData> block(int block) const {
    BlockData data{};
    const int known = ::rf_image_block(image_, block, data.data());
    if (known < 0) throw Error(known, "rf_image_block");
    return known ? std::optional<BlockData>(data) : std::nullopt;
  }
  // rf_image_set_block: nullopt marks it unknown.
  void set_block(int block, const std::optional<BlockData> &data) {
    detail::check(::rf_image_set_block(image_, block, data ? data->data() : nullptr),
                  "rf_image_set_block");
  }
  // rf_image_key: `key_type` RF_KEY_A or RF_KEY_B; nullopt when unknown.
  std::optional<Key> key(int sector, int key_type) const {
    Key key{};
    const int known = ::rf_image_key(image_, sector, key_type, key.data());
    if (known < 0) throw Error(known, "rf_image_key");
    return known ? std::optional<Key>(key) : std::nullopt;
  }
  void set_key(int sector, int key_type, const std::optional<Key> &key) {
    detail::check(::rf_image_set_key(image_, sector, key_type, key ? key->data() : nullptr),
                  "rf_image_set_key");
  }
  // rf_image_complete.
  bool complete() const { return ::rf_image_complete(image_) == 1; }
  // rf_image_gap: what the image lacks, one line a sector.
  std::vector<std::string> gaps() const {
    std::vector<std::string> out;
    char text[RF_TEXT_SIZE];
    const int count = ::rf_image_gap(image_, 0, nullptr);
    for (int i = 0; i < count; ++i) {
      ::rf_image_gap(image_, i, text);
      out.emplace_back(text);
    }
    return out;
  }
  // rf_image_card: the card's answers, when the image records them.
  std::optional<CardAnswers> card() const {
    CardAnswers a;
    if (::rf_image_card(image_, &a.serial, &a.answer_word, &a.answer_byte) != 1)
      return std::nullopt;
    return a;
  }
  // rf_image_format: the format it was read from, "" when made.
  std::string format() const { return ::rf_image_format(image_); }

  const rf_image *get() const noexcept { return image_; }

 private:
  explicit Image(rf_image *image) noexcept : image_(image) {}
  friend class Reader;

  rf_image *image_;
};

// rf_access_*: a sector's access conditions, C1C2C3 of block groups 0 to 2
// and of the trailer (3), each 0 to 7.
using Conditions = std::array<int, 4>;
using AccessBytes = std::array<unsigned char, 3>;  // trailer bytes 6 to 8

namespace access {

// rf_access_decode: nullopt when a bit does not sit beside its inverse.
inline std::optional<Conditions> decode(const AccessBytes &bytes) {
  Conditions bits{};
  const int code = ::rf_access_decode(bytes.data(), bits.data());
  if (code == RF_IMAGE_BAD) return std::nullopt;
  detail::check(code, "rf_access_decode");
  return bits;
}
// rf_access_encode.
inline AccessBytes encode(const Conditions &bits) {
  AccessBytes bytes{};
  detail::check(::rf_access_encode(bits.data(), bytes.data()), "rf_access_encode");
  return bytes;
}
// rf_access_words: `trailer` 0 for a data block's condition, 1 for the
// trailer's, 2 for what the trailer's fixes for good.
inline std::string words(int bits, int trailer) {
  char text[RF_TEXT_SIZE];
  detail::check(::rf_access_words(bits, trailer, text), "rf_access_words");
  return text;
}
// rf_access_parse: the condition the words name. Throws CardError.
inline int parse(const std::string &words, int trailer) {
  detail::Message m;
  int bits = 0;
  detail::card_ok(::rf_access_parse(words.c_str(), trailer, &bits, m.text), "rf_access_parse", m);
  return bits;
}

}  // namespace access

// A key to try and the sector it is known for (-1 for every sector).
struct KeyEntry {
  Key key{};
  int sector = -1;
};

namespace detail {

inline void VELKAR_CALL collect_note(void *context, const char *text) {
  static_cast<std::vector<std::string> *>(context)->emplace_back(text);
}

template <typename Call>
std::vector<KeyEntry> keys_from(Call call, const char *function,
                                std::vector<std::string> *warnings) {
  Message m;
  std::vector<std::string> notes;
  int count = card_check(call(nullptr, 0, &notes, m.text), function, m);
  std::vector<rf_key> table(static_cast<std::size_t>(count));
  notes.clear();
  count = card_check(call(table.data(), count, &notes, m.text), function, m);
  std::vector<KeyEntry> out;
  for (const rf_key &k : table) {
    KeyEntry e;
    std::copy(k.key, k.key + 6, e.key.begin());
    e.sector = k.sector;
    out.push_back(e);
  }
  if (warnings != nullptr) *warnings = notes;
  return out;
}

inline std::vector<rf_key> c_keys(const std::vector<KeyEntry> &keys) {
  std::vector<rf_key> out(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::copy(keys[i].key.begin(), keys[i].key.end(), out[i].key);
    out[i].sector = keys[i].sector;
  }
  return out;
}

}  // namespace detail

// rf_keys_parse: the keys of a key file's bytes; its warnings (a line with
// more after its key) into `warnings` when given. Throws CardError.
inline std::vector<KeyEntry> parse_keys(const std::string &bytes, const std::string &name = "",
                                        std::vector<std::string> *warnings = nullptr) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX))
    throw Error(RF_PARAM_ERROR, "rf_keys_parse");
  return detail::keys_from(
      [&](rf_key *keys, int capacity, std::vector<std::string> *notes, char *message) {
        return ::rf_keys_parse(reinterpret_cast<const unsigned char *>(bytes.data()),
                               static_cast<int>(bytes.size()), name.c_str(), keys, capacity,
                               detail::collect_note, notes, message);
      },
      "rf_keys_parse", warnings);
}
// rf_keys_load: as parse_keys, from a file.
inline std::vector<KeyEntry> load_keys(const std::string &path,
                                       std::vector<std::string> *warnings = nullptr) {
  return detail::keys_from(
      [&](rf_key *keys, int capacity, std::vector<std::string> *notes, char *message) {
        return ::rf_keys_load(path.c_str(), keys, capacity, detail::collect_note, notes, message);
      },
      "rf_keys_load", warnings);
}

// What Reader::dump read: the image (complete or not), the result
// (RF_OK, RF_FAIL when something stayed unknown, RF_NO_RESPONSE or
// RF_CARD_STOPPED when it stopped early) and the library's message.
struct DumpResult {
  Image image;
  int result;
  std::string message;
};

class Reader {
 public:
  // rf_init_device / rf_init: open the device (a path, or a port index: 0
  // is /dev/ttyS0 or COM1), find the reader and switch it to `baud` (9600
  // or 19200). A device named by a string that does not start throws
  // OpenError with the reason (rf_init_device_ex).
  [[nodiscard]] static Reader init(const std::string &device, int baud) {
    rf_probe_result why{};
    return started(::rf_init_device_ex(device_name(device), baud, &why), "rf_init_device", why);
  }
  [[nodiscard]] static Reader init(int port_index, int baud) {
    return started(::rf_init(port_index, baud), "rf_init");
  }
  // rf_open_device / rf_open: open the device at line rate `baud` without
  // talking to the reader (so `baud` must be the rate it listens at). A
  // device named by a string that does not open throws OpenError with the
  // reason (rf_open_device_ex).
  [[nodiscard]] static Reader open(const std::string &device, int baud) {
    rf_probe_result why{};
    return started(::rf_open_device_ex(device_name(device), baud, &why), "rf_open_device", why);
  }
  [[nodiscard]] static Reader open(int port_index, int baud) {
    return started(::rf_open(port_index, baud), "rf_open");
  }
  // Takes over a handle that rf_init or rf_open returned; it is closed with
  // the Reader.
  [[nodiscard]] static Reader adopt(int handle) noexcept { return Reader(handle); }

  Reader(Reader &&other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  Reader &operator=(Reader &&other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
  }
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;
  ~Reader() { close(); }

  // rf_exit, once; a closed (or moved-from) Reader closes nothing, because
  // its old number may by then belong to another open file.
  void close() noexcept {
    if (handle_ >= 0) ::rf_exit(std::exchange(handle_, -1));
  }
  // Gives the handle up without closing it; the caller then owns it.
  [[nodiscard]] int release() noexcept { return std::exchange(handle_, -1); }
  int handle() const noexcept { return handle_; }  // -1 once closed or moved from
  bool is_open() const noexcept { return handle_ >= 0; }
  explicit operator bool() const noexcept { return is_open(); }

  // --- reader device ---

  // rf_config: two configuration bytes (0xC6 or 0xD6, then 0x0E).
  void config(unsigned char mode, unsigned char value) {
    detail::check(::rf_config(live(), mode, value), "rf_config");
  }
  // rf_get_status: the reader's 14 status bytes.
  ReaderStatus get_status() {
    ReaderStatus status{};
    detail::check(::rf_get_status(live(), status.data()), "rf_get_status");
    return status;
  }
  // rf_beep: sound the buzzer; `value` is sent as it is.
  void beep(unsigned short value) { detail::check(::rf_beep(live(), value), "rf_beep"); }
  // rf_beep1: the reader's second buzzer command.
  void beep1(unsigned short value) { detail::check(::rf_beep1(live(), value), "rf_beep1"); }
  // rf_dispmsg: show `message` (at most 255 bytes) on the reader's display.
  void dispmsg(std::string_view message) {
    if (message.size() > 255) throw std::invalid_argument("message must be at most 255 bytes");
    detail::check(::rf_dispmsg(live(), static_cast<unsigned char>(message.size()), message.data()),
                  "rf_dispmsg");
  }
  // GetSN: take in a frame the reader sent unasked; its first four body
  // bytes. Call it before the next command, which would purge the frame.
  unsigned int get_sn() {
    unsigned int serial = 0;
    detail::check(::GetSN(live(), &serial), "GetSN");
    return serial;
  }

  // --- card activation ---

  // rf_card: request, anticollision and select; the card's serial number.
  unsigned int card(unsigned char mode = request_all) {
    unsigned int serial = 0;
    detail::check(::rf_card(live(), mode, &serial), "rf_card");
    return serial;
  }
  // rf_request: the 16-bit answer of a card in the field.
  unsigned short request(unsigned char mode = request_all) {
    unsigned short answer = 0;
    detail::check(::rf_request(live(), mode, &answer), "rf_request");
    return answer;
  }
  // rf_anticoll: the serial number of one card.
  unsigned int anticoll(unsigned char reserved = 0) {
    unsigned int serial = 0;
    detail::check(::rf_anticoll(live(), reserved, &serial), "rf_anticoll");
    return serial;
  }
  // rf_select: select card `serial`; the card's answer byte.
  unsigned char select(unsigned int serial) {
    unsigned char answer = 0;
    detail::check(::rf_select(live(), serial, &answer), "rf_select");
    return answer;
  }
  // rf_halt: put the card to sleep.
  void halt() { detail::check(::rf_halt(live()), "rf_halt"); }

  // --- keys and authentication ---

  // rf_load_key: store `key` in the reader for `mode` and `sector` (0-39).
  void load_key(unsigned char mode, unsigned char sector, const Key &key) {
    detail::check(::rf_load_key(live(), mode, sector, key.data()), "rf_load_key");
  }
  // rf_load_key_hex: as load_key with the key as 12 hex characters (sector 0-15).
  void load_key_hex(unsigned char mode, unsigned char sector, std::string_view key_text) {
    detail::check(
        ::rf_load_key_hex(live(), mode, sector, detail::hex_text(key_text, 12, "key_text")),
        "rf_load_key_hex");
  }
  // rf_authentication: authenticate `sector` with the key the reader holds
  // for `mode`.
  void authentication(unsigned char mode, unsigned char sector) {
    detail::check(::rf_authentication(live(), mode, sector), "rf_authentication");
  }
  // rf_authentication_2: the reader's second authentication command.
  void authentication_2(unsigned char first_byte, unsigned char second_byte,
                        unsigned char third_byte) {
    detail::check(::rf_authentication_2(live(), first_byte, second_byte, third_byte),
                  "rf_authentication_2");
  }
  // rf_changeb3: rewrite the trailer of `sector` with two keys and four
  // access values (each 0-7).
  void changeb3(unsigned char sector, const Key &first_key, const AccessBits &access,
                const Key &second_key, unsigned char reserved = 0) {
    changeb3_at(sector, first_key.data(), access, second_key.data(), reserved);
  }

  // --- blocks ---

  // rf_read: the 16 bytes of `block`.
  BlockData read(unsigned char block) {
    BlockData data{};
    detail::check(::rf_read(live(), block, data.data()), "rf_read");
    return data;
  }
  // rf_read_hex: `block` (0-63) as 32 upper-case hex characters.
  std::string read_hex(unsigned char block) {
    std::array<char, 32> text{};
    detail::check(::rf_read_hex(live(), block, text.data()), "rf_read_hex");
    return std::string(text.data(), text.size());
  }
  // rf_write: write 16 bytes to `block`.
  void write(unsigned char block, const BlockData &data) {
    detail::check(::rf_write(live(), block, data.data()), "rf_write");
  }
  // rf_write_hex: write 32 hex characters to `block`.
  void write_hex(unsigned char block, std::string_view text) {
    detail::check(::rf_write_hex(live(), block, detail::hex_text(text, 32, "text")),
                  "rf_write_hex");
  }
  // rf_check_write: the reader writes 16 bytes to `block` of card `serial`
  // and checks them.
  void check_write(unsigned int serial, unsigned char mode, unsigned char block,
                   const BlockData &data) {
    detail::check(::rf_check_write(live(), serial, mode, block, data.data()), "rf_check_write");
  }
  // rf_check_writehex: as check_write with 32 hex characters.
  void check_writehex(unsigned int serial, unsigned char mode, unsigned char block,
                      std::string_view text) {
    detail::check(
        ::rf_check_writehex(live(), serial, mode, block, detail::hex_text(text, 32, "text")),
        "rf_check_writehex");
  }

  // --- value blocks ---

  // rf_initval: set `block` up as a value block holding `value`.
  void initval(unsigned char block, int value) {
    detail::check(::rf_initval(live(), block, value), "rf_initval");
  }
  // rf_increment: add `value` to `block`, into the transfer buffer.
  void increment(unsigned char block, int value) {
    detail::check(::rf_increment(live(), block, value), "rf_increment");
  }
  // rf_decrement: subtract `value` from `block`, into the transfer buffer.
  void decrement(unsigned char block, int value) {
    detail::check(::rf_decrement(live(), block, value), "rf_decrement");
  }
  // rf_readval: the value `block` holds.
  int readval(unsigned char block) {
    int value = 0;
    detail::check(::rf_readval(live(), block, &value), "rf_readval");
    return value;
  }
  // rf_restore: load `block` into the reader's transfer buffer.
  void restore(unsigned char block) { detail::check(::rf_restore(live(), block), "rf_restore"); }
  // rf_transfer: write the transfer buffer to `block`.
  void transfer(unsigned char block) { detail::check(::rf_transfer(live(), block), "rf_transfer"); }

  // --- combined one-call operations naming the card by serial number ---

  // rf_HL_authentication: authenticate `sector` of card `serial`.
  void hl_authentication(unsigned char mode, unsigned int serial, unsigned char second_mode,
                         unsigned char sector) {
    detail::check(::rf_HL_authentication(live(), mode, serial, second_mode, sector),
                  "rf_HL_authentication");
  }
  // rf_HL_read: `block` of card `serial`, and the serial number reported.
  HLRead hl_read(unsigned char mode, unsigned char block, unsigned int serial) {
    HLRead out{};
    detail::check(::rf_HL_read(live(), mode, block, serial, out.data.data(), &out.serial),
                  "rf_HL_read");
    return out;
  }
  // rf_HL_readhex: as hl_read with the block as 32 hex characters.
  HLReadHex hl_readhex(unsigned char mode, unsigned char block, unsigned int serial) {
    std::array<char, 32> text{};
    unsigned int serial_out = 0;
    detail::check(::rf_HL_readhex(live(), mode, block, serial, text.data(), &serial_out),
                  "rf_HL_readhex");
    return HLReadHex{std::string(text.data(), text.size()), serial_out};
  }
  // rf_HL_write: write 16 bytes to `block` of card `serial`.
  void hl_write(unsigned char mode, unsigned char block, unsigned int serial,
                const BlockData &data) {
    detail::check(::rf_HL_write(live(), mode, block, serial, data.data()), "rf_HL_write");
  }
  // rf_HL_writehex: as hl_write with 32 hex characters.
  void hl_writehex(unsigned char mode, unsigned char block, unsigned int serial,
                   std::string_view text) {
    detail::check(::rf_HL_writehex(live(), mode, block, serial, detail::hex_text(text, 32, "text")),
                  "rf_HL_writehex");
  }
  // rf_HL_initval: set `block` of card `serial` up as a value block.
  void hl_initval(unsigned char mode, unsigned char block, unsigned int serial, int value) {
    detail::check(::rf_HL_initval(live(), mode, block, serial, &value), "rf_HL_initval");
  }
  // rf_HL_increment: add `value` to `block` of card `serial` (transferred at once).
  HLValue hl_increment(unsigned char mode, unsigned char block, unsigned int serial, int value) {
    HLValue out{};
    detail::check(::rf_HL_increment(live(), mode, block, serial, value, &out.serial, &out.value),
                  "rf_HL_increment");
    return out;
  }
  // rf_HL_decrement: as hl_increment, subtracting `value`.
  HLValue hl_decrement(unsigned char mode, unsigned char block, unsigned int serial, int value) {
    HLValue out{};
    detail::check(::rf_HL_decrement(live(), mode, block, serial, value, &out.serial, &out.value),
                  "rf_HL_decrement");
    return out;
  }

  // --- 16-bit values and key change ---

  // rf_initval_ml: set the 16-bit value up.
  void initval_ml(unsigned short value) {
    detail::check(::rf_initval_ml(live(), value), "rf_initval_ml");
  }
  // rf_readval_ml: the 16-bit value.
  unsigned short readval_ml() {
    unsigned short value = 0;
    detail::check(::rf_readval_ml(live(), &value), "rf_readval_ml");
    return value;
  }
  // rf_decrement_transfer: subtract the 16-bit `value`. `block` is taken
  // for the call's shape only: the library sends 0 in its place.
  void decrement_transfer(unsigned char block, unsigned short value) {
    detail::check(::rf_decrement_transfer(live(), block, value), "rf_decrement_transfer");
  }
  // rf_change_ml: change keys on card `serial` (each key as 12 hex
  // characters); the serial number the reader reports.
  unsigned int change_ml(unsigned char mode, unsigned int serial, std::string_view first_key_text,
                         unsigned char first_byte, unsigned char second_byte,
                         std::string_view second_key_text) {
    unsigned int serial_out = 0;
    detail::check(
        ::rf_change_ml(live(), mode, serial, detail::hex_text(first_key_text, 12, "first_key_text"),
                       first_byte, second_byte,
                       detail::hex_text(second_key_text, 12, "second_key_text"), &serial_out),
        "rf_change_ml");
    return serial_out;
  }

#ifdef VELKAR_HPP_SPAN
  // The same calls over caller-owned storage of the same fixed widths.
  void load_key(unsigned char mode, unsigned char sector, std::span<const unsigned char, 6> key) {
    detail::check(::rf_load_key(live(), mode, sector, key.data()), "rf_load_key");
  }
  void changeb3(unsigned char sector, std::span<const unsigned char, 6> first_key,
                const AccessBits &access, std::span<const unsigned char, 6> second_key,
                unsigned char reserved = 0) {
    changeb3_at(sector, first_key.data(), access, second_key.data(), reserved);
  }
  void get_status(std::span<unsigned char, 14> status) {
    detail::check(::rf_get_status(live(), status.data()), "rf_get_status");
  }
  void read(unsigned char block, std::span<unsigned char, 16> data) {
    detail::check(::rf_read(live(), block, data.data()), "rf_read");
  }
  void write(unsigned char block, std::span<const unsigned char, 16> data) {
    detail::check(::rf_write(live(), block, data.data()), "rf_write");
  }
  void check_write(unsigned int serial, unsigned char mode, unsigned char block,
                   std::span<const unsigned char, 16> data) {
    detail::check(::rf_check_write(live(), serial, mode, block, data.data()), "rf_check_write");
  }
  // Fills `data`; returns the serial number the reader reports.
  unsigned int hl_read(unsigned char mode, unsigned char block, unsigned int serial,
                       std::span<unsigned char, 16> data) {
    unsigned int serial_out = 0;
    detail::check(::rf_HL_read(live(), mode, block, serial, data.data(), &serial_out),
                  "rf_HL_read");
    return serial_out;
  }
  void hl_write(unsigned char mode, unsigned char block, unsigned int serial,
                std::span<const unsigned char, 16> data) {
    detail::check(::rf_HL_write(live(), mode, block, serial, data.data()), "rf_HL_write");
  }
#endif

  // rf_card_dump: the whole card in the field, with `keys`; `on_sector`
  // (may be empty) hears of each sector and returns false to stop. Throws
  // CardError when no image was read (no card, say).
  DumpResult dump(const std::vector<KeyEntry> &keys, int size_kib = 0, int retries = 3,
                  std::function<bool(const rf_dump_sector &)> on_sector = {}) {
    const std::vector<rf_key> table = detail::c_keys(keys);
    if (table.size() > static_cast<std::size_t>(INT_MAX))
      throw Error(RF_PARAM_ERROR, "rf_card_dump");
    detail::Message m;
    rf_image *image = nullptr;
    const int code =
        ::rf_card_dump(live(), size_kib, table.data(), static_cast<int>(table.size()), retries,
                       on_sector ? &Reader::dump_hook : nullptr, &on_sector, &image, m.text);
    if (image == nullptr) throw CardError(code, "rf_card_dump", m.text);
    return DumpResult{Image(image), code, m.text};
  }

  // rf_card_restore: `image` back onto the card with `keys` (then the
  // image's own), `flags` RF_RESTORE_*; `on_event` (may be empty) hears of
  // each event and returns false to stop. Throws CardError unless every
  // block the flags name was written (or compared) and verified.
  void restore(const Image &image, const std::vector<KeyEntry> &keys, int flags = 0,
               int retries = 3, std::function<bool(const rf_restore_event &)> on_event = {}) {
    const std::vector<rf_key> table = detail::c_keys(keys);
    if (table.size() > static_cast<std::size_t>(INT_MAX))
      throw Error(RF_PARAM_ERROR, "rf_card_restore");
    detail::Message m;
    const int code = ::rf_card_restore(
        live(), image.get(), table.data(), static_cast<int>(table.size()), retries, flags,
        on_event ? &Reader::restore_hook : nullptr, &on_event, m.text);
    if (code != RF_OK) throw CardError(code, "rf_card_restore", m.text);
  }

 private:
  static int VELKAR_CALL dump_hook(void *context, const rf_dump_sector *sector, const rf_image *) {
    auto &f = *static_cast<std::function<bool(const rf_dump_sector &)> *>(context);
    try {
      return f(*sector) ? 0 : 1;
    } catch (...) {
      return 1;  // an exception may not cross the library; it stops the dump
    }
  }
  static int VELKAR_CALL restore_hook(void *context, const rf_restore_event *event) {
    auto &f = *static_cast<std::function<bool(const rf_restore_event &)> *>(context);
    try {
      return f(*event) ? 0 : 1;
    } catch (...) {
      return 1;
    }
  }

  explicit Reader(int handle) noexcept : handle_(handle) {}

  static Reader started(int handle, const char *function) {
    if (handle < 0) throw Error(handle, function);
    return Reader(handle);
  }
  static Reader started(int handle, const char *function, const rf_probe_result &why) {
    if (handle < 0) throw OpenError(handle, function, why);
    return Reader(handle);
  }
  static const char *device_name(const std::string &device) { return detail::device_name(device); }
  int live() const {
    if (handle_ < 0) throw std::logic_error("velkar::Reader: the reader is closed");
    return handle_;
  }
  void changeb3_at(unsigned char sector, const unsigned char *first_key, const AccessBits &access,
                   const unsigned char *second_key, unsigned char reserved) {
    detail::check(::rf_changeb3(live(), sector, first_key, access[0], access[1], access[2],
                                access[3], reserved, second_key),
                  "rf_changeb3");
  }

  int handle_;
};

}  // namespace velkar

#undef VELKAR_HPP_CPLUSPLUS
#endif  // VELKAR_HPP
