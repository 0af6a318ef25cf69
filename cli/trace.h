// --trace and --trace-keys: every frame to and from the reader, one decoded
// line each on stderr, the way velkar-sim traces what it sees.
#pragma once

namespace velkar::cli {

// Installs the library's trace hook for the rest of the run. Key bytes are
// shown only with `show_keys` (the library masks them otherwise).
void start_trace(bool show_keys);

}  // namespace velkar::cli
