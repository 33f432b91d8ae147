/* Reference byte echo in plain C, with the echo program's design: a blocking accept loop,
 * a detached thread per connection with a small stack, 1024-byte receives sent straight
 * back, "new connect" on standard output.  A second argument sets another receive size, to
 * show what the 1024 bytes cost.  Usage: ref_tcp_echo PORT [RECEIVE_BYTES] */

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kStackBytes = 64 * 1024, kBacklog = 5 };

static size_t receive_bytes = 1024;

static void *serve(void *arg) {
  int fd = (int)(intptr_t)arg;
  char buf[receive_bytes]; /* on the stack: untouched pages cost an idle connection nothing */
  (void)!write(1, "new connect\n", 12);
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
    for (ssize_t off = 0; off < n;) {
      ssize_t w = send(fd, buf + off, (size_t)(n - off), MSG_NOSIGNAL);
      if (w <= 0) goto done;
      off += w;
    }
  }
done:
  close(fd);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 2 && argc != 3) return 2;
  if (argc == 3 && (receive_bytes = strtoul(argv[2], NULL, 10)) == 0) return 2;
  signal(SIGPIPE, SIG_IGN);
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), on = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1]))};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(l, (struct sockaddr *)&a, sizeof a) || listen(l, kBacklog)) return perror("listen"), 1;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  /* A larger receive buffer gets its room on top of the stack the 1024 bytes fit in. */
  size_t extra = receive_bytes > 1024 ? (receive_bytes + 4095) & ~(size_t)4095 : 0;
  pthread_attr_setstacksize(&attr, kStackBytes + extra);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (;;) {
    int c = accept4(l, NULL, NULL, SOCK_CLOEXEC);
    if (c < 0) {
      usleep(100000);
      continue;
    }
    pthread_t t;
    if (pthread_create(&t, &attr, serve, (void *)(intptr_t)c) != 0) close(c);
  }
}
