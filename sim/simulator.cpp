// The line: a pseudo-terminal pair whose master plays the reader. The
// thread waits in poll() for request bytes, the next byte due out, or a
// wake-up from a public method; it never sleeps in the path from a
// request's last byte to its answer.
#include "sim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "sim/pty_master.h"
#include "sim/reader.h"

namespace velkar::sim {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// After a baud switch the reader is deaf for this long, counted from when
// its thread read the switch frame. A caller must wait 300 ms after its
// frame; one that waits only 200 ms is wrong and must be refused. The
// window ends halfway between the two, so each side has 50 ms of slack: the
// thread may read the switch frame up to 50 ms late (a busy machine) before
// a caller that waited the full 300 ms lands in the window, and may read a
// 200 ms caller's probe up to 50 ms late before that caller gets through.
constexpr auto kSwitchDeaf = milliseconds(250);
// A frame whose bytes stop coming for this long is dropped, so a cut-off
// request cannot swallow the next one. The library writes each request in
// one go, so only a frame that really was cut off, or whose sender stopped
// for this long in the middle of it, goes stale.
constexpr auto kFrameGap = milliseconds(100);
// While nobody holds the slave open the master reports hang-up at once;
// the thread then looks again this often.
constexpr auto kClosedPoll = milliseconds(2);

int baud_of(speed_t s) {
  switch (s) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    default: return 0;
  }
}

speed_t speed_of(int baud) { return baud == 19200 ? B19200 : B9600; }

// Ten bit times (start, 8 data, stop) at `baud`.
microseconds byte_time(int baud) { return microseconds(10'000'000 / (baud > 0 ? baud : 9600)); }

}  // namespace

struct Simulator::Impl {
  explicit Impl(Options o) : options(std::move(o)), reader(options.baud, options.four_k) {
    reader.card().set_serial(options.serial);
  }

  Options options;
  mutable std::mutex mu;  // guards everything below but the fds owned by the thread
  Reader reader;
  FaultPlan faults;
  Counters counters;
  std::deque<Bytes> unasked;  // frames waiting for the thread
  bool hung = false;
  bool stopping = false;
  bool started = false;

  int master = -1;
  int wake_read = -1;
  int wake_write = -1;
  std::string slave;
  std::thread thread;

  // Owned by the thread.
  struct Out {
    std::uint8_t byte;
    Clock::time_point at;
  };
  std::deque<Out> out;
  RequestParser parser;
  Clock::time_point deaf_until{};
  Clock::time_point first_rx{};
  Clock::time_point last_rx{};

  void trace(const std::string& line) {
    if (!options.trace) return;
    if (options.trace_sink) {
      options.trace_sink(line);
    } else {
      std::fprintf(stderr, "velkar-sim: %s\n", line.c_str());
    }
  }

  void wake() {
    if (wake_write < 0) return;
    const char c = 1;
    [[maybe_unused]] const ssize_t r = write(wake_write, &c, 1);
  }

  int line_baud() const {
    termios t{};
    if (master < 0 || tcgetattr(master, &t) != 0) return 0;
    return baud_of(cfgetospeed(&t));
  }

  // A pty slave echoes what the master writes when its ECHO flag is set
  // (fresh terminals have it). A serial line never does; without this the
  // reader would read its own answers back as requests.
  void no_echo() const {
    termios t{};
    if (tcgetattr(master, &t) != 0) return;
    if ((t.c_lflag & (ECHO | ECHONL | ICANON)) == 0) return;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tcsetattr(master, TCSANOW, &t);
  }

  bool open_line() {
    master = open_pty_master(slave);
    if (master < 0) return false;
    // Raw 8N1 at the reader's rate until a program sets its own.
    termios t{};
    tcgetattr(master, &t);
    cfsetispeed(&t, speed_of(options.baud));
    cfsetospeed(&t, speed_of(options.baud));
    tcsetattr(master, TCSANOW, &t);
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
      close(master);
      master = -1;
      return false;
    }
    wake_read = p[0];
    wake_write = p[1];
    return true;
  }

  void queue_bytes(const Bytes& bytes, Clock::time_point start, microseconds per_byte,
                   milliseconds delay) {
    Clock::time_point at = std::max(start, out.empty() ? start : out.back().at);
    for (std::uint8_t b : bytes) {
      at += per_byte + delay;
      out.push_back({b, at});
    }
  }

  // Called with `mu` held, for each request frame the parser cut out.
  void answer(const Bytes& frame, Clock::time_point now) {
    ++counters.requests;
    const std::uint8_t code = frame[2];
    trace("<- " + request_hex(frame, options.trace_keys) + "  " +
          describe_request(frame, options.trace_keys));
    const Fault fault = faults.pick(code);
    Bytes reply;
    int rate_in_force = reader.rate();
    bool switched = false;
    if (executes(fault.kind)) {
      reply = reader.handle(frame.data(), frame.size());
      switched = reader.take_rate_change();
    }
    const Shaped shaped = shape(reply, fault, code);
    if (fault.kind != FaultKind::None) trace("   fault: " + std::string(fault_name(fault.kind)));
    if (shaped.hang_up) {
      trace("   hanging up the line");
      hung = true;
      close(master);
      master = -1;
      return;
    }
    const microseconds per_byte = options.wire_time ? byte_time(rate_in_force) : microseconds(0);
    // With wire time the request itself took its bytes' time to arrive.
    Clock::time_point start = now;
    if (options.wire_time) {
      start = std::max(now, first_rx + per_byte * static_cast<int>(frame.size()));
    }
    if (!shaped.bytes.empty()) {
      ++counters.answers;
      queue_bytes(shaped.bytes, start, per_byte, milliseconds(shaped.byte_delay_ms));
      trace("-> " + response_hex(shaped.bytes, frame, options.trace_keys) + "  " +
            describe_response(shaped.bytes, frame, options.trace_keys));
    }
    if (switched) {
      // Counted from when the switch frame came in, not from the end of
      // the answer or of the frame's modelled wire time: the caller counts
      // its wait from its own last byte, and we read that byte no earlier
      // than it was written.
      deaf_until = now + kSwitchDeaf;
      trace("   now at " + std::to_string(reader.rate()) + " baud, deaf for " +
            std::to_string(kSwitchDeaf.count()) + " ms");
    }
  }

  void take_in(const std::uint8_t* bytes, std::size_t n, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mu);
    const int rate = line_baud();
    if (now < deaf_until || rate != reader.rate()) {
      // Bytes at another rate arrive as garbage the reader cannot frame.
      ++counters.unreadable;
      trace("<- " + std::to_string(n) + " bytes  (unreadable: line at " + std::to_string(rate) +
            " baud, reader " +
            (now < deaf_until ? "switching" : "at " + std::to_string(reader.rate())) + ")");
      parser.reset();
      return;
    }
    if (!parser.mid_frame()) first_rx = now;
    last_rx = now;
    const RequestParser::Result r = parser.push(bytes, n);
    for (const Bytes& g : r.garbled) {
      ++counters.garbled;
      trace("<- " + request_hex(g, options.trace_keys) + "  (garbled, not answered)");
    }
    for (const Bytes& f : r.frames) {
      answer(f, now);
      if (master < 0) return;
      first_rx = now;
    }
  }

  void send_due(Clock::time_point now) {
    std::uint8_t batch[256];
    std::size_t n = 0;
    while (n < sizeof batch && n < out.size() && out[n].at <= now) {
      batch[n] = out[n].byte;
      ++n;
    }
    if (n == 0) return;
    no_echo();
    const ssize_t w = write(master, batch, n);
    if (w > 0) {
      out.erase(out.begin(), out.begin() + w);
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      out.clear();  // nobody on the line: the bytes are lost
    }
  }

  void drain_unasked(Clock::time_point now, bool line_open) {
    std::lock_guard<std::mutex> lock(mu);
    while (!unasked.empty()) {
      const Bytes f = std::move(unasked.front());
      unasked.pop_front();
      const int rate = line_baud();
      if (!line_open || rate != reader.rate() || now < deaf_until) {
        const std::string why = !line_open         ? "port not open"
                                : now < deaf_until ? "reader switching"
                                                   : "line at " + std::to_string(rate) + " baud";
        trace("-> " + hex(f) + "  (unasked, not heard: " + why + ")");
        continue;
      }
      ++counters.unasked;
      const microseconds per_byte = options.wire_time ? byte_time(reader.rate()) : microseconds(0);
      queue_bytes(f, now, per_byte, milliseconds(0));
      trace("-> " + hex(f) + "  unasked");
    }
  }

  // Whether bytes wait on the master, unread, while the slave is open.
  bool input_waiting() const {
    pollfd q{master, POLLIN, 0};
    return poll(&q, 1, 0) == 1 && (q.revents & POLLIN) != 0 && (q.revents & POLLHUP) == 0;
  }

  // Whether a program holds the slave open (or nobody has opened it yet):
  // once the last holder closes it, the master reports hang-up.
  bool slave_open() const {
    pollfd q{master, POLLIN, 0};
    poll(&q, 1, 0);
    return (q.revents & POLLHUP) == 0;
  }

  void run() {
    bool line_open = false;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (stopping) return;
      }
      if (master >= 0 && !line_open) line_open = slave_open();
      const Clock::time_point now = Clock::now();
      if (master >= 0) {
        // Bytes already waiting on the master came in time, however late
        // this thread looks: only a frame whose rest has not come is stale.
        if (parser.mid_frame() && now - last_rx >= kFrameGap && !input_waiting()) {
          std::lock_guard<std::mutex> lock(mu);
          ++counters.garbled;
          trace("<- " + std::to_string(parser.reset().size()) + " bytes  (cut short, dropped)");
        }
        drain_unasked(now, line_open);
        if (line_open) send_due(now);
      }

      // How long to wait: until the next byte is due, a half frame goes
      // stale, or (slave closed) the next look at the line.
      int timeout = -1;
      auto until = [&](Clock::time_point t) {
        const auto ms = std::chrono::ceil<milliseconds>(t - Clock::now()).count();
        const int v = ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1000));
        timeout = timeout < 0 ? v : std::min(timeout, v);
      };
      if (master >= 0) {
        if (!out.empty() && line_open) until(out.front().at);
        if (parser.mid_frame()) until(last_rx + kFrameGap);
        if (!line_open) until(Clock::now() + kClosedPoll);
      }
      pollfd p[2] = {{wake_read, POLLIN, 0}, {master, POLLIN, 0}};
      const bool due = !out.empty() && out.front().at <= Clock::now();
      if (due && line_open) p[1].events |= POLLOUT;
      const nfds_t count = master >= 0 && line_open ? 2 : 1;
      const int r = poll(p, count, timeout);
      if (r < 0 && errno != EINTR) return;

      if ((p[0].revents & POLLIN) != 0) {
        char buf[64];
        while (read(wake_read, buf, sizeof buf) > 0) {
        }
      }
      if (master < 0 || count < 2) continue;
      if ((p[1].revents & POLLIN) != 0) {
        std::uint8_t buf[512];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) take_in(buf, static_cast<std::size_t>(n), Clock::now());
      } else if ((p[1].revents & (POLLHUP | POLLERR)) != 0) {
        line_open = false;  // the program closed the slave
        parser.reset();
        out.clear();
      }
    }
  }
};

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() { stop(); }

bool Simulator::start() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->started) return false;
  if (!impl_->open_line()) return false;
  impl_->started = true;
  impl_->trace("reader at " + std::to_string(impl_->reader.rate()) + " baud on " + impl_->slave);
  impl_->thread = std::thread([this] { impl_->run(); });
  return true;
}

void Simulator::stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->stopping || !impl_->started) {
      impl_->stopping = true;
      return;
    }
    impl_->stopping = true;
  }
  impl_->wake();
  if (impl_->thread.joinable()) impl_->thread.join();
  for (int* fd : {&impl_->master, &impl_->wake_read, &impl_->wake_write}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

std::string Simulator::slave_path() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->slave;
}

bool Simulator::load_image(const std::vector<std::uint8_t>& image) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->reader.load_image(image)) return false;
  if (impl_->options.announce && impl_->started) {
    const std::uint32_t s = impl_->reader.card().serial();
    impl_->unasked.push_back(
        make_frame({static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(s >> 8),
                    static_cast<std::uint8_t>(s >> 16), static_cast<std::uint8_t>(s >> 24)}));
    impl_->wake();
  }
  return true;
}

std::vector<std::uint8_t> Simulator::image() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->reader.card().memory();
}

void Simulator::insert_card() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->reader.insert_card()) return;
  impl_->trace("card " + hex({impl_->reader.card().block(0), impl_->reader.card().block(0) + 4}) +
               " enters the field");
  if (impl_->options.announce) {
    const std::uint8_t* b0 = impl_->reader.card().block(0);
    impl_->unasked.push_back(make_frame(Bytes(b0, b0 + 4)));
    impl_->wake();
  }
}

void Simulator::remove_card() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->reader.card_in_field()) impl_->trace("card leaves the field");
  impl_->reader.remove_card();
}

bool Simulator::card_in_field() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->reader.card_in_field();
}

std::uint32_t Simulator::card_serial() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->reader.card().serial();
}

void Simulator::set_card_serial(std::uint32_t serial) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->reader.card().set_serial(serial);
}

void Simulator::send_unasked(const std::vector<std::uint8_t>& body) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Bytes b = body;
  if (b.size() > kMaxLength) b.resize(kMaxLength);
  impl_->unasked.push_back(make_frame(b));
  impl_->wake();
}

int Simulator::baud() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->reader.rate();
}

void Simulator::inject(int code, Fault fault, int times) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.add(code, fault, times);
}

void Simulator::inject_random(std::uint32_t seed, int percent, std::vector<FaultKind> kinds) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.random(seed, percent, std::move(kinds));
}

void Simulator::clear_faults() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.clear();
}

bool Simulator::hung_up() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->hung;
}

std::string Simulator::display_text() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->reader.display_text();
}

std::uint16_t Simulator::last_beep() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->reader.last_beep();
}

Counters Simulator::counters() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->counters;
}

}  // namespace velkar::sim
