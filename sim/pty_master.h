// The master side of a new pseudo-terminal pair, for a program that plays
// the far end of a serial line: the simulator, and test peers.
#pragma once

#include <string>

namespace velkar::sim {

// Opens a pty master (close-on-exec, non-blocking) whose slave is raw 8N1
// until a program sets its own settings, and puts the slave's path in
// `slave`. Returns the master's descriptor, or -1.
int open_pty_master(std::string& slave);

}  // namespace velkar::sim
