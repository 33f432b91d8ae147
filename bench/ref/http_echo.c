/* Reference HTTP echo in plain C, with the echo program's design: one connection at a time
 * on the main thread (blocking accept, read the head, write the response, close), an
 * HTTP/1.0 response with Server and Date headers and the two echo lines, and an access-log
 * line on standard error per request.  GET only.  Usage: ref_http_echo PORT */

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kBacklog = 5, kHeadBytes = 16384 };

static void serve(int c, const struct sockaddr_in *peer) {
  char in[kHeadBytes + 1];
  size_t len = 0;
  while (len < kHeadBytes) {
    ssize_t n = recv(c, in + len, kHeadBytes - len, 0);
    if (n <= 0) return;
    len += (size_t)n;
    in[len] = '\0';
    if (strstr(in, "\r\n\r\n") || strstr(in, "\n\n")) break;
  }
  in[len] = '\0';
  char *line_end = strpbrk(in, "\r\n");
  if (line_end) *line_end = '\0';
  char request_line[1024];
  snprintf(request_line, sizeof request_line, "%s", in);
  char *method = strtok(in, " "), *target = strtok(NULL, " ");
  if (!method || !target || strcmp(method, "GET") != 0) return;
  char *query = strrchr(target, '?');
  if (query) *query++ = '\0';

  char body[4096];
  int body_len = snprintf(body, sizeof body, "Your Path: %s\r\nYour Data: %s\r\n", target, query ? query : "");
  time_t now = time(NULL);
  struct tm tm;
  char date[64], stamp[64];
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", gmtime_r(&now, &tm));
  strftime(stamp, sizeof stamp, "%d/%b/%Y %H:%M:%S", localtime_r(&now, &tm));

  char log[1200];
  char address[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &peer->sin_addr, address, sizeof address);
  int log_len = snprintf(log, sizeof log, "%s - - [%s] \"%s\" 200 -\n", address, stamp, request_line);
  (void)!write(2, log, (size_t)log_len);

  char out[8192];
  int out_len = snprintf(out, sizeof out,
                         "HTTP/1.0 200 OK\r\nServer: ref/1.0\r\nDate: %s\r\n"
                         "Content-type: text/html; charset=UTF-8\r\nContent-Length: %d\r\n\r\n%s",
                         date, body_len, body);
  send(c, out, (size_t)out_len, MSG_NOSIGNAL);
}

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  signal(SIGPIPE, SIG_IGN);
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), on = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1]))};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(l, (struct sockaddr *)&a, sizeof a) || listen(l, kBacklog)) return perror("listen"), 1;
  for (;;) {
    struct sockaddr_in peer;
    socklen_t peer_len = sizeof peer;
    int c = accept4(l, (struct sockaddr *)&peer, &peer_len, SOCK_CLOEXEC);
    if (c < 0) {
      usleep(100000);
      continue;
    }
    serve(c, &peer);
    close(c);
  }
}
