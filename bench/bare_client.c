/*
 * Talks to the reader over a terminal descriptor with plain blocking calls, each exchange on a
 * line that bare_open has set up. The guard works apart from the descriptor, through the process's
 * alarm timer and the calling thread's signal mask. A read stuck in bare_status then returns -1
 * when the alarm fires.
 */
#include "bench/bare_client.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

int bare_open(const char* path) {
  const int fd = open(path, O_RDWR | O_NOCTTY);
  if (fd < 0) return -1;
  struct termios t;
  if (tcgetattr(fd, &t) != 0) {
    close(fd);
    return -1;
  }
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~(tcflag_t)(CSTOPB | PARENB);
  t.c_iflag &= ~(tcflag_t)(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int bare_status(int fd, unsigned char* frame, size_t cap) {
  static const unsigned char request[4] = {0xA7, 0x01, 0x11, 0xB7};
  if (write(fd, request, sizeof request) != (ssize_t)sizeof request) return -1;
  size_t got = 0;
  size_t want = 2; /* the start byte and the length byte, then the rest */
  while (got < want) {
    const ssize_t r = read(fd, frame + got, cap - got);
    if (r <= 0) return -1;
    got += (size_t)r;
    if (frame[0] != 0xA7) return -1;
    /* The length byte leaves out itself, the start byte and the check byte: 0x10 gives 16 + 3 =
       19. */
    if (got >= 2) want = (size_t)frame[1] + 3;
    if (want > cap) return -1;
  }
  return (int)got;
}

void bare_close(int fd) { close(fd); }

/* Empty but needed: SIGALRM's default action would end the process, and an ignored signal would
   not interrupt the read. */
static void on_alarm(int sig) { (void)sig; }

void bare_guard_init(void) {
  struct sigaction sa;
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0; /* no SA_RESTART: the stuck read must return */
  sigaction(SIGALRM, &sa, NULL);
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &s, NULL);
}

void bare_guard_start(unsigned seconds) {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &s, NULL);
  alarm(seconds);
}

void bare_guard_stop(void) {
  /* Cancelled before blocking, so that no late SIGALRM stays pending and cuts into the next
     guarded block. */
  alarm(0);
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &s, NULL);
}
