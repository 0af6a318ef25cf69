#include "frame/trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "frame/trace_file.h"
#include "frame/wire.h"
#include "port/note.h"

namespace velkar::trace {

// One installed trace. A slot's fields are written only while no thread
// can reach it: before it is published in g_current, or after it left
// g_current and its `users` went back to 0.
struct Slot {
  rf_trace_hook hook = nullptr;
  void* context = nullptr;
  int flags = 0;
  // Threads between pinning the slot and returning from its hook.
  std::atomic<int> users{0};
};

namespace {

// Two slots for callers' hooks, used in turn: when one is replaced, the
// replacing call waits until it is idle, so it is free by the next call.
Slot g_hooks[2];
// The trace VELKAR_TRACE asks for, and the state before the environment
// has been read (the first frame reads it).
Slot g_environment;
Slot g_unread;
bool g_environment_read = false;
trace_file::Sink g_sink = trace_file::kNone;
// Where VELKAR_TRACE sends the lines, for what the trace says of it.
char g_where[256] = "";
// Set once the sink failed a write: the environment's trace is off for good.
std::atomic<bool> g_sink_broken{false};
// Serializes rf_set_trace and the reading of the environment.
std::mutex g_install;

void follow_current();

// Set while this thread runs a hook: rf_set_trace refuses, and frames of
// commands the hook runs are not traced (they would trace themselves).
thread_local bool t_in_hook = false;

// Longest frame reported: a response takes at most kStartSearch bytes of
// search, the length byte and kBodySize more.
constexpr std::size_t kMaxTraced = frame::kStartSearch + 1 + frame::kBodySize;

// One line on stderr, where the trace would have gone by default, about
// the trace itself: "velkar-trace: cannot <what>: <why>; <outcome>".
void say(const char* what, const char* why, const char* outcome) {
  char line[512];
  const int n =
      std::snprintf(line, sizeof line, "velkar-trace: cannot %s: %s; %s\n", what, why, outcome);
  if (n <= 0) return;
  const std::size_t len =
      static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1;
  char ignored[8];
  trace_file::write_line(trace_file::standard_error(), line, len, ignored, sizeof ignored);
}

// "open VELKAR_TRACE file <where>" and the like.
void say_of_file(const char* verb, const char* why, const char* outcome) {
  char what[sizeof g_where + 32];
  std::snprintf(what, sizeof what, "%s VELKAR_TRACE file %s", verb, g_where);
  say(what, why, outcome);
}

// A write that failed: the reader of a FIFO has gone, or does not keep up,
// or the disk is full. Waiting would hold the command, and lines dropped
// here and there would make a trace that lies by omission, so the trace
// turns off, said once. Runs inside the hook, where g_install cannot be
// taken (rf_set_trace may hold it, waiting for this very call to return).
void turn_off(const char* why) {
  if (g_sink_broken.exchange(true, std::memory_order_seq_cst)) return;
  Slot* in_force = &g_environment;
  g_current.compare_exchange_strong(in_force, nullptr, std::memory_order_seq_cst);
  follow_current();
  if (g_sink == trace_file::standard_error()) {
    say("write the trace to stderr", why, "trace off");
  } else {
    say_of_file("write to", why, "trace off");
  }
}

void VELKAR_CALL write_environment_line(void*, int direction, int handle,
                                        const unsigned char* bytes, int length,
                                        rf_time_ns time_ns) {
  if (g_sink_broken.load(std::memory_order_relaxed)) return;
  char line[64 + 3 * kMaxTraced];
  static_assert(sizeof line > 64 + kMaxNote, "a note fits a line");
  const char* what = direction == RF_TRACE_SENT       ? "sent"
                     : direction == RF_TRACE_RECEIVED ? "received"
                                                      : "note";
  int n = std::snprintf(line, sizeof line, "velkar-trace %llu.%09llu %d %s",
                        static_cast<unsigned long long>(time_ns / 1000000000u),
                        static_cast<unsigned long long>(time_ns % 1000000000u), handle, what);
  if (direction == RF_TRACE_NOTE) {
    line[n++] = ' ';
    std::memcpy(line + n, bytes, static_cast<std::size_t>(length));
    n += length;
    length = 0;
  }
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < length && n + 4 < static_cast<int>(sizeof line); ++i) {
    line[n++] = ' ';
    line[n++] = kDigits[bytes[i] >> 4];
    line[n++] = kDigits[bytes[i] & 0x0F];
  }
  line[n++] = '\n';
  char why[128] = "";
  if (!trace_file::write_line(g_sink, line, static_cast<std::size_t>(n), why, sizeof why)) {
    turn_off(why);
  }
}

// With g_install held: reads VELKAR_TRACE once and gives the slot the trace
// falls back to when no hook is installed (null: none).
Slot* environment_trace() {
  if (!g_environment_read) {
    g_environment_read = true;
    const char* where = std::getenv("VELKAR_TRACE");
    if (where != nullptr && where[0] != '\0') {
      std::snprintf(g_where, sizeof g_where, "%s", where);
      if (std::strcmp(where, "stderr") == 0 || std::strcmp(where, "1") == 0) {
        g_sink = trace_file::standard_error();
      } else {
        char why[128] = "";
        g_sink = trace_file::open_append(where, why, sizeof why);
        if (g_sink == trace_file::kNone) say_of_file("open", why, "no trace");
      }
    }
    const char* keys = std::getenv("VELKAR_TRACE_KEYS");
    g_environment.hook = write_environment_line;
    g_environment.flags =
        (keys != nullptr && std::strcmp(keys, "1") == 0 ? RF_TRACE_KEYS : 0) | RF_TRACE_NOTES;
  }
  const bool off = g_sink == trace_file::kNone || g_sink_broken.load(std::memory_order_seq_cst);
  return off ? nullptr : &g_environment;
}

// Pins the trace in force: after it returns a slot, that slot's hook may be
// called until `unpin`. Null when nothing traces.
Slot* pin() {
  for (;;) {
    Slot* s = g_current.load(std::memory_order_acquire);
    if (s == nullptr) return nullptr;
    if (s == &g_unread) {
      std::lock_guard<std::mutex> lock(g_install);
      if (g_current.load(std::memory_order_acquire) == &g_unread) {
        g_current.store(environment_trace(), std::memory_order_release);
        follow_current();
      }
      continue;
    }
    s->users.fetch_add(1, std::memory_order_seq_cst);
    // Still in force after this thread counted itself in: whoever replaces
    // it waits for the count. Replaced meanwhile: try the new one.
    if (g_current.load(std::memory_order_seq_cst) == s) return s;
    s->users.fetch_sub(1, std::memory_order_release);
  }
}

void unpin(Slot* s) { s->users.fetch_sub(1, std::memory_order_release); }

void note_from_port(int handle, const char* text) { note(handle, text); }

// Keeps the port layer's note listener set while a trace is in force (or
// the environment is still unread), clear while none is. Called after
// every change of g_current; a change that races with this one is seen by
// the check after the store.
void follow_current() {
  for (;;) {
    const bool on_now = g_current.load(std::memory_order_seq_cst) != nullptr;
    port::g_note_listener.store(on_now ? &note_from_port : nullptr, std::memory_order_seq_cst);
    if ((g_current.load(std::memory_order_seq_cst) != nullptr) == on_now) return;
  }
}

void deliver(int direction, int handle, const std::uint8_t* bytes, std::size_t n,
             std::uint64_t secret) {
  if (t_in_hook) return;
  Slot* s = pin();
  if (s == nullptr) return;
  if (n > kMaxTraced) n = kMaxTraced;
  std::uint8_t masked[kMaxTraced];
  const std::uint8_t* shown = bytes;
  if (secret != 0 && (s->flags & RF_TRACE_KEYS) == 0) {
    for (std::size_t i = 0; i < n; ++i) {
      masked[i] = (secret >> i & 1) != 0 ? 0x00 : bytes[i];
    }
    shown = masked;
  }
  const rf_time_ns at = now_ns();
  t_in_hook = true;
  s->hook(s->context, direction, handle, shown, static_cast<int>(n), at);
  t_in_hook = false;
  unpin(s);
}

// Which of the `n` bytes taken for a response are hidden, given the body
// positions in `secret` that hold key bytes. Those that the body holds are,
// and then its check byte (body position L) too. When a byte of the frame
// did not come, the ones after it moved up and no one can tell which is
// where: the whole body is hidden.
std::uint64_t hidden_in_response(const std::uint8_t* bytes, std::size_t n, std::size_t body_at,
                                 std::uint64_t secret) {
  if (secret == 0 || body_at == 0 || body_at >= n) return 0;
  // The length byte; when it did not come, this is the start byte, which
  // asks for more bytes than came.
  const std::size_t length = bytes[body_at - 1];
  const std::size_t reads = length + 1 <= frame::kBodySize ? length + 1 : frame::kBodySize;
  const std::uint64_t taken = (std::uint64_t{1} << (n - body_at)) - 1;
  if (n - body_at != reads) return taken << body_at;
  const std::uint64_t in_body = length < reads ? (std::uint64_t{1} << length) - 1 : taken;
  const std::uint64_t keys = secret & in_body;
  if (keys == 0) return 0;
  std::uint64_t hidden = keys << body_at;
  if (length < reads) hidden |= std::uint64_t{1} << (body_at + length);
  return hidden;
}

}  // namespace

std::atomic<Slot*> g_current{&g_unread};

namespace {
// The environment is unread at first, so a trace may be on: the port
// layer's notes are listened for from the start.
struct ListenFromTheStart {
  ListenFromTheStart() { follow_current(); }
} g_listen_from_the_start;
}  // namespace

void note(int handle, const char* text) {
  if (t_in_hook) return;
  Slot* s = pin();
  if (s == nullptr) return;
  if ((s->flags & RF_TRACE_NOTES) != 0) {
    std::size_t n = 0;
    while (n < kMaxNote && text[n] != '\0') ++n;
    const rf_time_ns at = now_ns();
    t_in_hook = true;
    s->hook(s->context, RF_TRACE_NOTE, handle, reinterpret_cast<const unsigned char*>(text),
            static_cast<int>(n), at);
    t_in_hook = false;
  }
  unpin(s);
}

void sent(int handle, const std::uint8_t* bytes, std::size_t n, std::uint32_t secret) {
  // The check byte is the XOR of every byte before it: shown, it would
  // give away the XOR of the key bytes. It is the last byte written, when
  // it was written at all.
  std::uint64_t hidden = secret;
  if (secret != 0 && n != 0) hidden |= std::uint64_t{1} << (n - 1);
  deliver(RF_TRACE_SENT, handle, bytes, n, hidden);
}

void received(int handle, const std::uint8_t* bytes, std::size_t n, std::size_t body_at,
              std::uint64_t secret) {
  deliver(RF_TRACE_RECEIVED, handle, bytes, n, hidden_in_response(bytes, n, body_at, secret));
}

int install(rf_trace_hook hook, void* context, int flags) {
  if (t_in_hook || (flags & ~(RF_TRACE_KEYS | RF_TRACE_NOTES)) != 0) return RF_PARAM_ERROR;
  std::lock_guard<std::mutex> lock(g_install);
  Slot* next = nullptr;
  if (hook != nullptr) {
    // The hook slot not in force is idle: the call that last replaced it
    // waited until no thread was in it.
    next = g_current.load(std::memory_order_relaxed) == &g_hooks[0] ? &g_hooks[1] : &g_hooks[0];
    next->hook = hook;
    next->context = context;
    next->flags = flags;
  } else {
    // Without a hook the environment's trace, if any, is back in force.
    next = environment_trace();
  }
  Slot* previous = g_current.exchange(next, std::memory_order_seq_cst);
  follow_current();
  if (previous == nullptr || previous == &g_unread || previous == next) return RF_OK;
  // The previous hook is left only by threads already in it; new callers
  // see the new slot. Wait for them to return.
  for (int spins = 0; previous->users.load(std::memory_order_acquire) != 0; ++spins) {
    if (spins < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  return RF_OK;
}

rf_time_ns now_ns() {
  const auto t = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<rf_time_ns>(std::chrono::duration_cast<std::chrono::nanoseconds>(t).count());
}

}  // namespace velkar::trace
