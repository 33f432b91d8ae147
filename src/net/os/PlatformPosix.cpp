// The platform layer on Linux and other POSIX systems.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "net/os/PlatformDetail.h"

namespace net::platform {

const socket_t kInvalidSocket = -1;
const char* const kLineEnd = "\n";

namespace detail {
const int kInvalidArgument = EINVAL;
void setLastError(int code) { errno = code; }
socket_t acceptSocket(socket_t s, sockaddr* addr, SockLen* len) { return ::accept4(s, addr, len, SOCK_CLOEXEC); }
}  // namespace detail

namespace {

void* runThread(void* arg) {
  detail::runBody(arg);
  return nullptr;
}
}  // namespace

void initialize() {
  // Started with descriptor 0, 1 or 2 closed, the next socket would take its number and
  // console lines would go to a client: hold each closed one with /dev/null (open takes the
  // lowest free number).
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  // A console or peer that went away must surface as EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The time zone is otherwise read at the first local time, which may come when no
  // descriptor is left: the access log would then show UTC for the rest of the run.
  tzset();
}

int lastError() { return errno; }

std::string errorMessage(int code) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return text ? text : "";
}

AcceptRetry acceptRetry(int code) {
  switch (code) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptRetry::AfterPause;
    // accept(2) passes on a queued connection's network error: that connection is gone. Our
    // listener is a stream socket, so EOPNOTSUPP is one of those too.
    case ECONNABORTED:
    case EPROTO:
    case EPERM:  // a firewall rule refused it
    case ETIMEDOUT:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EOPNOTSUPP:
    case EINTR:
      return AcceptRetry::AtOnce;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT:
      return AcceptRetry::Never;
    default:
      return AcceptRetry::AfterPause;  // unknown: waited out rather than retried in a spin
  }
}

socket_t openStreamSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

void closeSocket(socket_t s) { ::close(s); }

int setListenerOptions(socket_t s) {
  // Binds over connections of an earlier run left in TIME_WAIT; Linux still refuses a port
  // that another socket listens on, on any address.
  int on = 1;
  return ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

long receive(socket_t s, char* data, std::size_t size) {
  ssize_t n;
  do n = ::recv(s, data, size, 0);
  while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long send(socket_t s, const char* data, std::size_t size) {
  ssize_t n;
  do n = ::send(s, data, size, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long receiveBatch(socket_t s, char* data, std::size_t size, std::size_t count, std::size_t* lengths) {
  if (count > detail::kMaxBatch) count = detail::kMaxBatch;
  mmsghdr messages[detail::kMaxBatch];
  iovec slots[detail::kMaxBatch];
  for (std::size_t i = 0; i < count; ++i) {
    slots[i] = {data + i * size, size};
    messages[i] = {};
    messages[i].msg_hdr.msg_iov = &slots[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int n;
  // MSG_WAITFORONE: block for the first receive only. On a stream socket each message is one
  // receive of at most size bytes, in stream order; after the end of stream they come back empty.
  do n = ::recvmmsg(s, messages, static_cast<unsigned>(count), MSG_WAITFORONE, nullptr);
  while (n < 0 && errno == EINTR);
  for (int i = 0; i < n; ++i) lengths[i] = messages[i].msg_len;
  return n;
}

namespace {
long sendPiecesWith(socket_t s, const std::string_view* pieces, std::size_t count, int flags) {
  if (count > detail::kMaxBatch) count = detail::kMaxBatch;  // the caller sends the rest with the next call
  iovec parts[detail::kMaxBatch];
  for (std::size_t i = 0; i < count; ++i) parts[i] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = count;
  ssize_t n;
  do n = ::sendmsg(s, &message, MSG_NOSIGNAL | flags);
  while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}
}  // namespace

long sendPieces(socket_t s, const std::string_view* pieces, std::size_t count) {
  return sendPiecesWith(s, pieces, count, 0);
}

long receiveNow(socket_t s, char* data, std::size_t size) {
  ssize_t n;
  do n = ::recv(s, data, size, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long sendPiecesNow(socket_t s, const std::string_view* pieces, std::size_t count, bool endFollows) {
  // MSG_MORE holds a last part shorter than a segment until the shutdown or close, which then
  // sends it with the FIN.
  return sendPiecesWith(s, pieces, count, MSG_DONTWAIT | (endFollows ? MSG_MORE : 0));
}

bool isWouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

long peekNow(socket_t s) {
  char byte;
  ssize_t n;
  do n = ::recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

int waitAny(Waited* sockets, std::size_t count, int timeoutMs) {
  if (count > kMaxWaited) {
    errno = EINVAL;
    return -1;
  }
  pollfd fds[kMaxWaited];
  for (std::size_t i = 0; i < count; ++i)
    fds[i] = {sockets[i].socket, static_cast<short>(sockets[i].forSend ? POLLOUT : POLLIN), 0};
  int n;
  do n = ::poll(fds, count, timeoutMs);
  while (n < 0 && errno == EINTR);  // the wait starts over: the caller's deadline still bounds it
  if (n < 0) return -1;
  // Errors and hang-ups count as ready too: the next call on the socket reports them.
  for (std::size_t i = 0; i < count; ++i) sockets[i].ready = fds[i].revents != 0;
  return n;
}

bool boundReceive(socket_t s, int timeoutMs) {
  const int ms = std::max(timeoutMs, 1);  // a zero would be no bound at all
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  return ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

int setNoDelay(socket_t s) {
  int on = 1;
  return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int shutdownSend(socket_t s) { return ::shutdown(s, SHUT_WR); }

// Linux copies the keep-alive of a listening socket to the connections it accepts.
int setKeepAlive(socket_t s, int idleSeconds, int intervalSeconds, int probes) {
  int on = 1;
  if (::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) != 0 ||
      ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds) != 0 ||
      ::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0)
    return -1;
  return ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

void keepAliveAccepted(socket_t, int, int, int) {}

bool shutdownListener(socket_t s) {
  ::shutdown(s, SHUT_RDWR);
  return false;
}

bool startThread(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, detail::kThreadStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, runThread, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  owned.release();  // the thread owns it now
  return true;
}

void setThreadName(const char* name) { pthread_setname_np(pthread_self(), name); }

void waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout) {
  cv.wait_for(lock, timeout);
}

void sleepMilliseconds(unsigned ms) {
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

std::int64_t unixTime() { return static_cast<std::int64_t>(std::time(nullptr)); }

void utcTime(std::int64_t unixSeconds, std::tm& out) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  gmtime_r(&t, &out);
}

void localTime(std::int64_t unixSeconds, std::tm& out) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  localtime_r(&t, &out);
}

std::string argumentText(const char* argument) { return argument; }

void writeConsole(ConsoleStream stream, std::string_view utf8) {
  int fd = stream == ConsoleStream::Out ? STDOUT_FILENO : STDERR_FILENO;
  while (!utf8.empty()) {
    ssize_t n = ::write(fd, utf8.data(), utf8.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Another process made the descriptor non-blocking (a shared terminal): wait as a
      // blocking write would, so the lines are held or counted, not lost unsaid.
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return;
      continue;
    }
    if (n <= 0) return;  // a console that is gone cannot be told about it
    utf8.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace net::platform
