// The spool is built only where the tool publishes to a broker (POSIX
// systems with libmosquitto), so it uses the POSIX file calls directly:
// fsync, rename and flock are what make it durable and exclusive.
#include "cli/mqtt_spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cli/errors.h"

namespace velkar::cli {

namespace {

constexpr char kMagic[4] = {'V', 'K', 'E', '1'};
constexpr std::size_t kHeader = 16;  // magic, length, sequence number
constexpr std::size_t kTrailer = 4;  // CRC-32
// No event comes near this; a length above it is damage, not an event.
constexpr std::uint32_t kLongestPayload = 1 << 20;
// The log is rewritten without its acknowledged head when it is larger
// than this and the head is more than half of it.
constexpr std::uint64_t kRewriteAbove = 4 << 20;

std::uint32_t crc32(const unsigned char* p, std::size_t n, std::uint32_t crc = 0) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint64_t get_le(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::string encode(const Spool::Record& r) {
  std::string out(kMagic, sizeof kMagic);
  put_le(out, r.payload.size(), 4);
  put_le(out, r.seq, 8);
  out += r.payload;
  put_le(out, crc32(reinterpret_cast<const unsigned char*>(out.data()), out.size()), 4);
  return out;
}

[[noreturn]] void fail(const std::string& what) {
  throw Failure("spool: " + what + ": " + std::strerror(errno));
}

void write_all(int fd, const std::string& bytes, const std::string& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("writing " + path);
    done += static_cast<std::size_t>(n);
  }
}

void sync_dir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("opening " + dir);
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) fail("syncing " + dir);
}

// Writes `bytes` to `path` whole or not at all: through a synced temporary
// file renamed over it.
void replace_file(const std::string& dir, const std::string& name, const std::string& bytes) {
  const std::string path = dir + "/" + name, tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("creating " + tmp);
  write_all(fd, bytes, tmp);
  if (::fsync(fd) != 0) {
    ::close(fd);
    fail("syncing " + tmp);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("renaming " + tmp);
  sync_dir(dir);
}

}  // namespace

Spool::Spool(const std::string& dir, std::size_t max_events) : dir_(dir), max_events_(max_events) {
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) fail("creating " + dir_);
  const std::string lock = dir_ + "/lock";
  lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) fail("opening " + lock);
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(lock_fd_);
    if (e == EWOULDBLOCK) throw Failure("spool: " + dir_ + " is in use by another velkar");
    errno = e;
    fail("locking " + lock);
  }
  try {
    recover();
  } catch (...) {
    if (log_fd_ >= 0) ::close(log_fd_);
    ::close(lock_fd_);
    throw;
  }
}

Spool::~Spool() {
  try {
    sync_acks();
  } catch (const Failure&) {
    // Unsaved acknowledgements only mean those events are sent again.
  }
  if (log_fd_ >= 0) ::close(log_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void Spool::recover() {
  // The state file is written whole or not at all, so a line that does not
  // parse means it was written by something else: refuse rather than guess
  // which events were acknowledged.
  {
    std::ifstream state(dir_ + "/state");
    std::string line;
    while (state && std::getline(state, line)) {
      std::istringstream in(line);
      std::string word;
      in >> word;
      bool ok = true;
      if (word == "acked") {
        ok = static_cast<bool>(in >> acked_);
      } else if (word == "dropped") {
        ok = static_cast<bool>(in >> dropped_.count >> dropped_.first >> dropped_.last);
      } else if (!word.empty()) {
        ok = false;
      }
      if (!ok) throw Failure("spool: " + dir_ + "/state: unreadable line \"" + line + "\"");
    }
    acked_on_disk_ = acked_;
  }

  const std::string path = dir_ + "/events.log";
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  log_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (log_fd_ < 0) fail("opening " + path);
  if (!existed) sync_dir(dir_);

  std::string bytes;
  {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(log_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("reading " + path);
      if (n == 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
    }
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t at = 0;
  std::uint64_t last = 0;
  while (at < bytes.size()) {
    const std::size_t left = bytes.size() - at;
    if (left < kHeader + kTrailer || std::memcmp(p + at, kMagic, sizeof kMagic) != 0) break;
    const auto len = static_cast<std::uint32_t>(get_le(p + at + 4, 4));
    if (len > kLongestPayload || left < kHeader + len + kTrailer) break;
    const std::uint64_t seq = get_le(p + at + 8, 8);
    const auto crc = static_cast<std::uint32_t>(get_le(p + at + kHeader + len, 4));
    if (crc != crc32(p + at, kHeader + len) || seq <= last) break;
    last = seq;
    if (seq > acked_) pending_.push_back({seq, bytes.substr(at + kHeader, len)});
    at += kHeader + len + kTrailer;
  }
  if (at < bytes.size()) {
    // A record cut short or damaged: a crash during its write, so it never
    // counted as taken. Cut it off, so that what is appended next follows
    // the last whole record.
    cut_bytes_ = bytes.size() - at;
    if (::ftruncate(log_fd_, static_cast<off_t>(at)) != 0 || ::fsync(log_fd_) != 0)
      fail("cutting the damaged end of " + path);
  }
  log_bytes_ = at;
  if (::lseek(log_fd_, static_cast<off_t>(at), SEEK_SET) < 0) fail("seeking in " + path);
  next_seq_ = std::max({last, acked_, dropped_.last}) + 1;
}

std::optional<std::uint64_t> Spool::append(
    const std::function<std::string(std::uint64_t)>& payload) {
  std::lock_guard<std::mutex> hold(mutex_);
  const std::uint64_t seq = next_seq_++;
  if (pending_.size() >= max_events_) {
    if (dropped_.count == 0) dropped_.first = seq;
    ++dropped_.count;
    dropped_.last = seq;
    // The count is kept across a restart, as the numbers it covers are.
    write_state_locked();
    return std::nullopt;
  }
  Record r{seq, payload(seq)};
  const std::string bytes = encode(r);
  write_all(log_fd_, bytes, dir_ + "/events.log");
  if (::fdatasync(log_fd_) != 0) fail("syncing " + dir_ + "/events.log");
  log_bytes_ += bytes.size();
  pending_.push_back(std::move(r));
  return seq;
}

std::vector<Spool::Record> Spool::pending_after(std::uint64_t after, std::size_t n) const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<Record> out;
  auto it = std::upper_bound(pending_.begin(), pending_.end(), after,
                             [](std::uint64_t s, const Record& r) { return s < r.seq; });
  for (; it != pending_.end() && out.size() < n; ++it) out.push_back(*it);
  return out;
}

void Spool::acknowledge(std::uint64_t seq) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (seq <= acked_) return;
  out_of_order_.push_back(seq);
  // The front leaves when it is acknowledged; numbers a drop used are not
  // in the log and stand for nothing to wait for.
  for (;;) {
    if (pending_.empty()) break;
    const std::uint64_t front = pending_.front().seq;
    auto hit = std::find(out_of_order_.begin(), out_of_order_.end(), front);
    if (hit == out_of_order_.end()) break;
    out_of_order_.erase(hit);
    acked_ = front;
    pending_.pop_front();
  }
}

void Spool::sync_acks() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (acked_ == acked_on_disk_) return;
  write_state_locked();
  if (pending_.empty()) {
    // Everything in the log is acknowledged, and the state file says so
    // before the log shrinks: a crash between the two leaves records the
    // state already marks as sent.
    if (::ftruncate(log_fd_, 0) != 0 || ::lseek(log_fd_, 0, SEEK_SET) < 0)
      fail("emptying " + dir_ + "/events.log");
    log_bytes_ = 0;
  } else if (log_bytes_ > kRewriteAbove) {
    std::uint64_t live = 0;
    for (const Record& r : pending_) live += kHeader + r.payload.size() + kTrailer;
    if (live * 2 < log_bytes_) rewrite_log_locked();
  }
}

void Spool::rewrite_log_locked() {
  std::string bytes;
  for (const Record& r : pending_) bytes += encode(r);
  replace_file(dir_, "events.log", bytes);
  const std::string path = dir_ + "/events.log";
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) fail("opening " + path);
  ::close(log_fd_);
  log_fd_ = fd;
  if (::lseek(log_fd_, 0, SEEK_END) < 0) fail("seeking in " + path);
  log_bytes_ = bytes.size();
}

void Spool::write_state_locked() {
  std::string text = "acked " + std::to_string(acked_) + "\n";
  if (dropped_.count) {
    text += "dropped " + std::to_string(dropped_.count) + " " + std::to_string(dropped_.first) +
            " " + std::to_string(dropped_.last) + "\n";
  }
  replace_file(dir_, "state", text);
  acked_on_disk_ = acked_;
}

Spool::Dropped Spool::dropped() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return dropped_;
}

void Spool::clear_dropped(const Dropped& reported) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (reported.count == 0) return;
  if (dropped_.count == reported.count) {
    dropped_ = Dropped{};
  } else if (dropped_.count > reported.count) {
    // More were dropped after the report was sent: they start after it.
    dropped_.count -= reported.count;
    dropped_.first = reported.last + 1;
  }
  write_state_locked();
}

std::size_t Spool::size() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return pending_.size();
}

std::uint64_t Spool::acked() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return acked_;
}

std::uint64_t Spool::last_seq() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return next_seq_ - 1;
}

}  // namespace velkar::cli
