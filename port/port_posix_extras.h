// What the POSIX backend uses where the platform has more than POSIX
// terminals offer. Each has a plain fallback that does nothing.
#pragma once

#include <cerrno>
#include <cstdint>

namespace velkar::port {

// Sets input and output rate of the terminal `fd` to `baud` bits per second
// (more than 0) through the kernel's arbitrary-rate interface. False when
// the platform has none or the driver refuses it; the rate is then as it was.
bool set_custom_rate(int fd, int baud);

// Asks the driver to pass received bytes on at once instead of holding them
// for a while (USB serial adapters hold them up to 16 ms). A driver without
// such a mode, or one that refuses, changes nothing.
void ask_low_latency(int fd);

// Whether the terminal `fd` lives on after every program that opened it as
// a line has closed it, kept alive from its other end: a pseudo-terminal's
// slave, whose master keeps it (and any exclusive-use flag set on it). False
// where the platform cannot tell.
bool kept_alive_by_other_end(int fd);

// Waits until what was written has left the line, the device's own buffer
// (a UART's FIFO, an adapter's) included, which only the driver's wait can
// tell. That wait has no time-out of its own: on a line that flow control
// holds up it would wait for ever. So first the driver's queue is watched
// empty, a tick at a time, for at most `timeout_ms`; only an empty queue is
// then waited out to the wire. A queue that does not empty in time, or a
// driver that cannot tell its length, is left at that. `Line` has:
//   int queued()        bytes in the driver's queue, or -1 when it cannot tell
//   int wait_sent()     waits for the device's buffer: 0, or the errno value
//   std::int64_t now_ms()  a monotonic clock
//   void tick()         waits about a millisecond
template <class Line>
void drain_line(Line& line, std::int64_t timeout_ms) {
  const std::int64_t deadline = line.now_ms() + timeout_ms;
  for (;;) {
    const int queued = line.queued();
    if (queued < 0) return;
    if (queued == 0) break;
    if (line.now_ms() >= deadline) return;
    line.tick();
  }
  while (line.wait_sent() == EINTR) {
  }
}

}  // namespace velkar::port
