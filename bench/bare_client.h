/* A bare client of the reader, for the benchmark to hold the library
 * against: what a program that talks to the reader by hand does, with no
 * purges, no time-outs and no frame checks beyond the length. */
#ifndef VELKAR_BENCH_BARE_CLIENT_H
#define VELKAR_BENCH_BARE_CLIENT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the device as such a program would: read and write, no
 * controlling terminal, raw 8N1 at 9600 baud, blocking reads that return
 * as soon as one byte is there (VMIN 1, VTIME 0). The descriptor, or -1. */
int bare_open(const char* path);

/* One status exchange: the 4-byte request in one write, then blocking
 * reads until the whole answer (A7 L ... , L + 3 bytes) is in `frame`.
 * The answer's size, or -1 when the line failed, the first byte is not
 * A7 or the answer would not fit `cap`. */
int bare_status(int fd, unsigned char* frame, size_t cap);

void bare_close(int fd);

/* A blocking read has no time-out of its own, so a reader that never
 * answers would stop the benchmark for good. bare_guard_init (on the main
 * thread, before any other thread starts) keeps SIGALRM off every thread
 * that is started later; bare_guard_start(s) lets it reach the calling
 * thread in `s` seconds, which ends a stuck read with EINTR, and
 * bare_guard_stop takes it back. */
void bare_guard_init(void);
void bare_guard_start(unsigned seconds);
void bare_guard_stop(void);

#ifdef __cplusplus
}
#endif

#endif
