/* Zero-copy byte echo in plain C, the stream's kernel limit: a thread per connection that
 * moves what arrives back out with splice() through a pipe of its own, up to 1 MiB a call,
 * so no byte is copied to user space.  A second argument sets another most a call.
 * Usage: ref_tcp_splice PORT [SPLICE_BYTES] */

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kStackBytes = 64 * 1024, kBacklog = 5, kPipeBytes = 1 << 20 };

static size_t splice_bytes = kPipeBytes;

static void *serve(void *arg) {
  int fd = (int)(intptr_t)arg, pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    close(fd);
    return NULL;
  }
  /* A 64 KiB pipe would cut every splice to 64 KiB; 1 MiB is the default ceiling for a user. */
  fcntl(pipe_fds[1], F_SETPIPE_SZ, kPipeBytes);
  ssize_t n;
  while ((n = splice(fd, NULL, pipe_fds[1], NULL, splice_bytes, SPLICE_F_MOVE)) > 0) {
    while (n > 0) {
      ssize_t w = splice(pipe_fds[0], NULL, fd, NULL, (size_t)n, SPLICE_F_MOVE);
      if (w <= 0) goto done;
      n -= w;
    }
  }
done:
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  close(fd);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 2 && argc != 3) return 2;
  if (argc == 3 && (splice_bytes = strtoul(argv[2], NULL, 10)) == 0) return 2;
  signal(SIGPIPE, SIG_IGN);
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), on = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1]))};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(l, (struct sockaddr *)&a, sizeof a) || listen(l, kBacklog)) return perror("listen"), 1;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackBytes);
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
