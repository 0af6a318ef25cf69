/*
 * Holds the one listener slot, null at start, so notes are dropped.
 */
#include "port/note.h"

namespace velkar::port {

std::atomic<NoteListener> g_note_listener{nullptr};

}  // namespace velkar::port
