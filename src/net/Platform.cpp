#include "net/Platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace net::platform {

const socket_t kInvalidSocket = -1;
const char* const kLineEnd = "\n";

namespace {
// Enough for a handler's 1 KiB buffer, the formatting it does and an exception's unwinding,
// with room to spare; only the pages a thread touches take memory.
constexpr std::size_t kThreadStackBytes = 32 * 1024;
// The most receives or pieces one batched call takes; their headers live on the thread's
// stack, which stays small.
constexpr std::size_t kMaxBatch = 16;

void* runThread(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}
}  // namespace

void initialize() {
  // A console or peer that went away must surface as EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
}

int lastError() { return errno; }

std::string errorMessage(int code) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return text ? text : "";
}

bool isTransientAcceptError(int code) {
  switch (code) {
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
    case EFAULT:
      return false;
    default:
      return true;
  }
}

socket_t openStreamSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

void closeSocket(socket_t s) { ::close(s); }

int allowQuickRebind(socket_t s) {
  int on = 1;
  return ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

int bindIPv4(socket_t s, const std::string& address, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    errno = EINVAL;
    return -1;
  }
  return ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

int listenOn(socket_t s, int backlog) { return ::listen(s, backlog); }

int localPort(socket_t s, std::uint16_t& port) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  port = ntohs(addr.sin_port);
  return 0;
}

socket_t acceptConnection(socket_t s, std::string& peerAddress, std::uint16_t& peerPort) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  socket_t c = ::accept4(s, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
  if (c < 0) return kInvalidSocket;
  // The dotted text inet_ntop gives, without the formatted printing it goes through.
  const auto* octets = reinterpret_cast<const unsigned char*>(&addr.sin_addr);
  char text[INET_ADDRSTRLEN];  // at most "255.255.255.255"
  std::size_t n = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned v = octets[i];
    if (i > 0) text[n++] = '.';
    if (v >= 100) text[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) text[n++] = static_cast<char>('0' + v / 10 % 10);
    text[n++] = static_cast<char>('0' + v % 10);
  }
  peerAddress.assign(text, n);
  peerPort = ntohs(addr.sin_port);
  return c;
}

long receive(socket_t s, char* data, std::size_t size) {
  ssize_t n;
  do n = ::recv(s, data, size, 0);
  while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long receiveBatch(socket_t s, char* data, std::size_t size, std::size_t count, std::size_t* lengths) {
  if (count > kMaxBatch) count = kMaxBatch;
  mmsghdr messages[kMaxBatch];
  iovec slots[kMaxBatch];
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

long sendPieces(socket_t s, const std::string_view* pieces, std::size_t count) {
  if (count > kMaxBatch) count = kMaxBatch;  // the caller sends the rest with the next call
  iovec parts[kMaxBatch];
  for (std::size_t i = 0; i < count; ++i) parts[i] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = count;
  ssize_t n;
  do n = ::sendmsg(s, &message, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

int setNoDelay(socket_t s) {
  int on = 1;
  return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

long send(socket_t s, const char* data, std::size_t size) {
  ssize_t n;
  do n = ::send(s, data, size, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

int shutdownSend(socket_t s) { return ::shutdown(s, SHUT_WR); }

void shutdownListener(socket_t s) { ::shutdown(s, SHUT_RDWR); }

bool startThread(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kThreadStackBytes);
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

void sleepMilliseconds(unsigned ms) {
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void writeConsole(ConsoleStream stream, std::string_view utf8) {
  int fd = stream == ConsoleStream::Out ? STDOUT_FILENO : STDERR_FILENO;
  // A long line may need several writes; none of another thread's lands inside it.
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  while (!utf8.empty()) {
    ssize_t n = ::write(fd, utf8.data(), utf8.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a console that is gone cannot be told about it
    utf8.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace net::platform
