#include "transport/trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "transport/frame.h"
#include "transport/trace_file.h"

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
// Serializes rf_set_trace and the reading of the environment.
std::mutex g_install;

// Set while this thread runs a hook: rf_set_trace refuses, and frames of
// commands the hook runs are not traced (they would trace themselves).
thread_local bool t_in_hook = false;

// Longest frame reported: a response takes at most kStartSearch bytes of
// search, the length byte and kBodySize more.
constexpr std::size_t kMaxTraced = frame::kStartSearch + 1 + frame::kBodySize;

void VELKAR_CALL write_environment_line(void*, int direction, int handle,
                                        const unsigned char* bytes, int length,
                                        rf_time_ns time_ns) {
  char line[64 + 3 * kMaxTraced];
  int n = std::snprintf(line, sizeof line, "velkar-trace %llu.%09llu %d %s",
                        static_cast<unsigned long long>(time_ns / 1000000000u),
                        static_cast<unsigned long long>(time_ns % 1000000000u), handle,
                        direction == RF_TRACE_SENT ? "sent" : "received");
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < length && n + 4 < static_cast<int>(sizeof line); ++i) {
    line[n++] = ' ';
    line[n++] = kDigits[bytes[i] >> 4];
    line[n++] = kDigits[bytes[i] & 0x0F];
  }
  line[n++] = '\n';
  trace_file::write_line(g_sink, line, static_cast<std::size_t>(n));
}

// With g_install held: reads VELKAR_TRACE once and gives the slot the trace
// falls back to when no hook is installed (null: none).
Slot* environment_trace() {
  if (!g_environment_read) {
    g_environment_read = true;
    const char* where = std::getenv("VELKAR_TRACE");
    if (where != nullptr && where[0] != '\0') {
      if (std::strcmp(where, "stderr") == 0 || std::strcmp(where, "1") == 0) {
        g_sink = trace_file::standard_error();
      } else {
        char why[128] = "";
        g_sink = trace_file::open_append(where, why, sizeof why);
        if (g_sink == trace_file::kNone) {
          // Said once, where the trace would have gone by default.
          char line[512];
          const int n = std::snprintf(line, sizeof line,
                                      "velkar-trace: cannot open VELKAR_TRACE file %s: %s; "
                                      "no trace\n",
                                      where, why);
          if (n > 0) {
            const std::size_t len = static_cast<std::size_t>(n) < sizeof line
                                        ? static_cast<std::size_t>(n)
                                        : sizeof line - 1;
            trace_file::write_line(trace_file::standard_error(), line, len);
          }
        }
      }
    }
    const char* keys = std::getenv("VELKAR_TRACE_KEYS");
    g_environment.hook = write_environment_line;
    g_environment.flags = keys != nullptr && std::strcmp(keys, "1") == 0 ? RF_TRACE_KEYS : 0;
  }
  return g_sink == trace_file::kNone ? nullptr : &g_environment;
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

}  // namespace

std::atomic<Slot*> g_current{&g_unread};

void sent(int handle, const std::uint8_t* bytes, std::size_t n, std::uint32_t secret) {
  deliver(RF_TRACE_SENT, handle, bytes, n, secret);
}

void received(int handle, const std::uint8_t* bytes, std::size_t n, std::size_t body_at,
              std::uint64_t secret) {
  // The body's positions, moved to where the body is among the bytes taken.
  const std::uint64_t at = body_at < n ? secret << body_at : 0;
  deliver(RF_TRACE_RECEIVED, handle, bytes, n, at);
}

int install(rf_trace_hook hook, void* context, int flags) {
  if (t_in_hook || (flags & ~RF_TRACE_KEYS) != 0) return RF_PARAM_ERROR;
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
