/*
 * Creates a pseudo-terminal pair in one function; a failure before the slave's path is known
 * closes the master and leaves `slave` untouched.
 */
#include "sim/pty_master.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

namespace velkar::sim {

int open_pty_master(std::string& slave) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return -1;
  char name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    close(master);
    return -1;
  }
  slave = name;
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  // The slave's line settings, reached through the master.
  termios t{};
  tcgetattr(master, &t);
  cfmakeraw(&t);
  // CLOCAL ignores the modem control lines and CREAD enables the receiver.
  t.c_cflag |= CLOCAL | CREAD;
  tcsetattr(master, TCSANOW, &t);
  return master;
}

}  // namespace velkar::sim
