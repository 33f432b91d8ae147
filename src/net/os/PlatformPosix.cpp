// The platform layer on Linux.

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

/// What a thread starts with: its body and the stack the program mapped for it. It lies at
/// the top of that stack, above the part the C library is given: handing it over takes no
/// heap, which a connection's thread would hold for as long as it waits, and it shares the
/// page of the thread's own descriptor there.
struct ThreadStart {
  ThreadBody body;
  void* stack;
};
constexpr std::size_t kStartBytes = (sizeof(ThreadStart) + 63) / 64 * 64;

// The stacks are the program's own. glibc would keep those of ended threads for reuse, up to
// 40 MiB of them, each with its top pages resident: after a burst of connections 8 KiB a
// connection stayed for good. Here a few are kept for the next threads and the rest unmapped.
// A stack is free once its thread has exited, which a join tells: each ending thread joins
// those that ended before it and have exited, and waits only when kMaxEnded are listed. At the
// process's exit those still listed are joined, and threads that end after that detach
// themselves. Nothing here takes memory from the heap.
constexpr std::size_t kKeptStacks = 16;
constexpr std::size_t kMaxEnded = 128;
struct EndedThread {
  pthread_t thread;
  void* stack;
};
struct Stacks {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  void* kept[kKeptStacks];
  std::size_t keptCount = 0;
  EndedThread ended[kMaxEnded];  ///< not joined yet
  std::size_t endedCount = 0;
  bool exiting = false;
};

void joinEndedThreads();

/// Never destroyed: threads end during the process's exit too.
Stacks& stacks() {
  static Stacks* const all = [] {
    std::atexit(joinEndedThreads);
    return new Stacks;
  }();
  return *all;
}

void joinEndedThreads() {
  Stacks& all = stacks();
  EndedThread ended[kMaxEnded];
  pthread_mutex_lock(&all.lock);
  all.exiting = true;
  const std::size_t count = all.endedCount;
  std::copy(all.ended, all.ended + count, ended);
  all.endedCount = 0;
  pthread_mutex_unlock(&all.lock);
  for (std::size_t i = 0; i < count; ++i) pthread_join(ended[i].thread, nullptr);
}

// ThreadSanitizer keeps its state of a thread in the thread's static TLS, which the C library
// places on the thread's stack: about 900 KiB more.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kSanitizerStackBytes = 2 * 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr std::size_t kSanitizerStackBytes = 2 * 1024 * 1024;
#else
constexpr std::size_t kSanitizerStackBytes = 0;
#endif
#else
constexpr std::size_t kSanitizerStackBytes = 0;
#endif

/// The program's thread stack, start record included, or the system's least and the record
/// where that is more (128 KiB on 64-bit ARM Linux, where a smaller one is refused and the
/// thread would get the 8 MiB default), in whole pages.
std::size_t leastThreadStackBytes() {
  long least = -1;
#ifdef _SC_THREAD_STACK_MIN
  least = ::sysconf(_SC_THREAD_STACK_MIN);
#endif
  if (least <= 0) least = PTHREAD_STACK_MIN;
  const std::size_t bytes =
      std::max(detail::kThreadStackBytes, static_cast<std::size_t>(least) + kStartBytes) + kSanitizerStackBytes;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return bytes;
  const std::size_t pageBytes = static_cast<std::size_t>(page);
  return (bytes + pageBytes - 1) / pageBytes * pageBytes;
}
std::size_t threadStackBytes() {
  static const std::size_t bytes = leastThreadStackBytes();
  return bytes;
}

std::size_t guardBytes() {
  static const std::size_t bytes = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return bytes;
}

/// The stack's mapping: a guard page that an overflow faults on, then the stack.
std::size_t stackMapBytes() {
  static const std::size_t bytes = guardBytes() + threadStackBytes();
  return bytes;
}

/// A kept stack, or a new one; null when none can be mapped (errno says why).
void* takeStack() {
  Stacks& all = stacks();
  pthread_mutex_lock(&all.lock);
  void* map = all.keptCount > 0 ? all.kept[--all.keptCount] : nullptr;
  pthread_mutex_unlock(&all.lock);
  if (map != nullptr) return map;
  map = ::mmap(nullptr, stackMapBytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  if (::mprotect(map, guardBytes(), PROT_NONE) != 0) {
    const int error = errno;
    ::munmap(map, stackMapBytes());
    errno = error;
    return nullptr;
  }
  return map;
}

/// Takes stacks no thread runs on any more; unmaps those past the few kept.
void releaseStacks(void* const* maps, std::size_t count) {
  Stacks& all = stacks();
  std::size_t kept = 0;
  pthread_mutex_lock(&all.lock);
  while (kept < count && all.keptCount < kKeptStacks) all.kept[all.keptCount++] = maps[kept++];
  pthread_mutex_unlock(&all.lock);
  for (std::size_t i = kept; i < count; ++i) ::munmap(maps[i], stackMapBytes());
}

void* runThread(void* arg) {
  auto* start = static_cast<ThreadStart*>(arg);
  void* const stack = start->stack;
  start->body();
  start->~ThreadStart();
  Stacks& all = stacks();
  void* freed[kMaxEnded + 1];
  std::size_t count = 0;
  EndedThread waited{};
  bool mustWait = false;
  pthread_mutex_lock(&all.lock);
  for (std::size_t i = 0; i < all.endedCount;) {
    const int rc = pthread_tryjoin_np(all.ended[i].thread, nullptr);
    if (rc == EBUSY) {
      ++i;
      continue;
    }
    if (rc == 0) freed[count++] = all.ended[i].stack;
    all.ended[i] = all.ended[--all.endedCount];
  }
  if (all.exiting) {
    pthread_detach(pthread_self());
  } else {
    if (all.endedCount == kMaxEnded) {  // all still exiting: room is made by waiting for one
      waited = all.ended[0];
      all.ended[0] = all.ended[--all.endedCount];
      mustWait = true;
    }
    all.ended[all.endedCount++] = {pthread_self(), stack};
  }
  pthread_mutex_unlock(&all.lock);
  if (mustWait && pthread_join(waited.thread, nullptr) == 0) freed[count++] = waited.stack;
  releaseStacks(freed, count);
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
#ifdef __GLIBC__
  // A thread per byte-echo connection would get an arena of its own, up to 8 a core, each a
  // 64 MiB reservation that keeps some of what its threads freed; one arena is enough for
  // threads that mostly wait on sockets.
  ::mallopt(M_ARENA_MAX, 1);
  // Fixed, blocks from 128 KiB up (large POST bodies) get pages of their own, returned when
  // freed. glibc would otherwise raise the threshold to the largest block freed so far, and
  // later bodies would come from the heap and stay resident there after they are freed.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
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

// Linux copies the keep-alive of a listening socket, and its user time-out, to the
// connections it accepts.
int setKeepAlive(socket_t s, int idleSeconds, int intervalSeconds, int probes) {
  int on = 1;
  // Probes wait while sent bytes go unacknowledged, and retransmissions would go on for about
  // a quarter of an hour: the user time-out gives such a peer up after the probes' total too.
  // With it set, the probes also end once that total has passed since the last byte heard,
  // and a receive window shut that long ends the connection as well: Linux cannot tell a peer
  // that takes nothing from one that is gone.
  const unsigned totalMs = static_cast<unsigned>(idleSeconds + intervalSeconds * probes) * 1000u;
  if (::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) != 0 ||
      ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds) != 0 ||
      ::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0 ||
      ::setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &totalMs, sizeof totalMs) != 0)
    return -1;
  return ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

void keepAliveAccepted(socket_t, int, int, int) {}

bool shutdownListener(socket_t s) {
  ::shutdown(s, SHUT_RDWR);
  return false;
}

void onEndRequest(std::function<void()> beforeEnd) {
  sigset_t before;
  if (pthread_sigmask(SIG_BLOCK, nullptr, &before) != 0) return;
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // One ignored or blocked from the start (nohup, a background job of a script) stays so.
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN && !sigismember(&before, signal))
      sigaddset(&signals, signal);
  }
  // Blocked in every thread, the signals wait for the one thread that takes them.
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return;
  const bool started = startThread([signals, beforeEnd = std::move(beforeEnd)] {
    setThreadName("end request");
    int signal = 0;
    while (sigwait(&signals, &signal) != 0) {
    }
    try {
      beforeEnd();
    } catch (...) {
      // The process ends all the same.
    }
    // The signal's own default action ends the process, and the exit status says which it was.
    std::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal);
    // Still here: the process is one the signal cannot end (the first of a container with no
    // init). It was asked to end, so it ends, with the status a shell gives that signal.
    ::_exit(128 + signal);
  });
  if (!started) pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

bool startThread(ThreadBody&& body) {
  void* map = takeStack();
  if (map == nullptr) return false;
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) {
    releaseStacks(&map, 1);
    errno = rc;
    return false;
  }
  // A stack the system refuses would leave the thread its default one, unsaid: that fails the start.
  rc = pthread_attr_setstack(&attr, static_cast<char*>(map) + guardBytes(), threadStackBytes() - kStartBytes);
  auto* start = new (static_cast<char*>(map) + stackMapBytes() - kStartBytes) ThreadStart{std::move(body), map};
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, runThread, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    body = std::move(start->body);  // the caller's again, to close what it holds
    start->~ThreadStart();
    releaseStacks(&map, 1);
    errno = rc;
    return false;
  }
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

bool consoleStreamsShared() {
  struct stat out {}, err {};
  return ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 && out.st_dev == err.st_dev &&
         out.st_ino == err.st_ino;
}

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
