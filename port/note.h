// The backends' word on the decisions they take (a server's answer on the
// COM port option, a purge confirmed), for the trace above to show. The
// trace sets the listener while a trace may be on and clears it when none
// is; with none, a note costs one relaxed load.
#pragma once

#include <atomic>

namespace velkar::port {

// Takes a note: a short text of its own (no key bytes, no data) about
// `handle`.
using NoteListener = void (*)(int handle, const char* text);

extern std::atomic<NoteListener> g_note_listener;

inline bool noting() { return g_note_listener.load(std::memory_order_relaxed) != nullptr; }

inline void note(int handle, const char* text) {
  if (NoteListener listener = g_note_listener.load(std::memory_order_relaxed))
    listener(handle, text);
}

}  // namespace velkar::port
