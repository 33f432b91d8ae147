#include "net/Platform.h"

#include <memory>
#include <mutex>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <process.h>

#include <algorithm>
#include <climits>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace net::platform {

namespace {
// Enough for a handler's 1 KiB buffer, the formatting it does and an exception's unwinding,
// with room to spare; only the pages a thread touches take memory, and thousands of
// connection threads fit also in a 32-bit address space.
constexpr std::size_t kThreadStackBytes = 32 * 1024;
// The most receives or pieces one batched call takes; their headers live on the thread's
// stack, which stays small.
constexpr std::size_t kMaxBatch = 16;

void runBody(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
}
}  // namespace

#ifdef _WIN32

const socket_t kInvalidSocket = INVALID_SOCKET;
const char* const kLineEnd = "\r\n";

namespace {

using SockLen = int;
constexpr int kInvalidArgument = WSAEINVAL;
void setLastError(int code) { WSASetLastError(code); }
socket_t acceptSocket(socket_t s, sockaddr* addr, SockLen* len) { return ::accept(s, addr, len); }

std::wstring toWide(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string toUtf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n, nullptr, nullptr);
  return utf8;
}

unsigned __stdcall runThread(void* arg) {
  runBody(arg);
  return 0;
}

// Socket calls take int sizes.
int clampSize(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

// A console shows only UTF-16 text correctly, whatever its code page.
void writeWide(HANDLE h, std::wstring_view text) {
  constexpr std::size_t kChunk = 8192;  // old consoles refuse very long writes
  while (!text.empty()) {
    std::size_t n = std::min(text.size(), kChunk);
    if (n < text.size() && IS_HIGH_SURROGATE(text[n - 1])) --n;  // keep a pair together
    DWORD written = 0;
    if (!WriteConsoleW(h, text.data(), static_cast<DWORD>(n), &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

void writeBytes(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(h, bytes.data(), want, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

}  // namespace

void initialize() {
  // A failure here shows as WSANOTINITIALISED from the first socket call, which reports it.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Winsock keeps its errors in the thread's last-error value, which the thread calls share.
int lastError() { return WSAGetLastError(); }

std::string errorMessage(int code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0) return "";
  std::wstring_view message(text, n);
  // System messages are sentences ending in ".\r\n"; ours go inside a line.
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' '))
    message.remove_suffix(1);
  if (!message.empty() && message.back() == L'.') message.remove_suffix(1);
  std::string utf8 = toUtf8(message);
  LocalFree(text);
  return utf8;
}

AcceptRetry acceptRetry(int code) {
  switch (code) {
    case WSAEMFILE:
    case WSAENOBUFS:
      return AcceptRetry::AfterPause;
    case WSAECONNRESET:  // a queued connection its peer reset
    case WSAECONNABORTED:
    case WSAETIMEDOUT:
    case WSAENETRESET:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
      return AcceptRetry::AtOnce;
    case WSAENOTSOCK:
    case WSAEINVAL:
    case WSAEBADF:
    case WSAEOPNOTSUPP:
    case WSAEFAULT:
    case WSAEINTR:  // the listening socket was closed under the call
    case WSANOTINITIALISED:
    case WSAENETDOWN:  // on Windows: the network subsystem has failed
      return AcceptRetry::Never;
    default:
      return AcceptRetry::AfterPause;  // unknown: waited out rather than retried in a spin
  }
}

socket_t openStreamSocket() { return ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }

void closeSocket(socket_t s) { ::closesocket(s); }

int setListenerOptions(socket_t s) {
  // By default a wildcard bind succeeds beside a program that listens on one address of the
  // same port, and local clients would reach that program. The price: a restart cannot bind
  // until the connections of the old run are no longer active, TIME_WAIT possibly included.
  BOOL on = TRUE;
  int rc = ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  return rc == 0 ? 0 : -1;
}

long receive(socket_t s, char* data, std::size_t size) {
  int n = ::recv(s, data, clampSize(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long send(socket_t s, const char* data, std::size_t size) {
  int n = ::send(s, data, clampSize(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long receiveBatch(socket_t s, char* data, std::size_t size, std::size_t, std::size_t* lengths) {
  // Winsock has no batched receive: one receive fills the first slot.
  long n = receive(s, data, size);
  if (n < 0) return -1;
  lengths[0] = static_cast<std::size_t>(n);
  return 1;
}

long sendPieces(socket_t s, const std::string_view* pieces, std::size_t count) {
  if (count > kMaxBatch) count = kMaxBatch;  // the caller sends the rest with the next call
  WSABUF parts[kMaxBatch];
  for (std::size_t i = 0; i < count; ++i) {
    parts[i].buf = const_cast<char*>(pieces[i].data());
    parts[i].len = static_cast<ULONG>(pieces[i].size());
  }
  DWORD sent = 0;
  if (::WSASend(s, parts, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) != 0) return -1;
  return static_cast<long>(sent);
}

namespace {
/// Whether s can receive (or send) without waiting; -1 on failure.
int readyNow(socket_t s, bool forSend) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval none{0, 0};
  return ::select(0, forSend ? nullptr : &set, forSend ? &set : nullptr, nullptr, &none);
}
}  // namespace

// Winsock has no per-call flag for it: the socket stays blocking, and a receive is made only
// once select says it returns at once.
long receiveNow(socket_t s, char* data, std::size_t size) {
  int ready = readyNow(s, false);
  if (ready == SOCKET_ERROR) return -1;
  if (ready == 0) {
    WSASetLastError(WSAEWOULDBLOCK);
    return -1;
  }
  return receive(s, data, size);  // returns at once: bytes, the end or an error are there
}

long sendPiecesNow(socket_t s, const std::string_view* pieces, std::size_t count) {
  // A blocking send waits until every byte fits: only this call runs non-blocking.
  u_long on = 1, off = 0;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) return -1;
  long n = sendPieces(s, pieces, count);
  int code = WSAGetLastError();
  ::ioctlsocket(s, FIONBIO, &off);
  WSASetLastError(code);
  return n;
}

bool isWouldBlock(int code) { return code == WSAEWOULDBLOCK; }

int waitReady(socket_t s, bool forSend, socket_t listener, int timeoutMs) {
  fd_set readable, writable;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_SET(s, forSend ? &writable : &readable);
  if (listener != kInvalidSocket) FD_SET(listener, &readable);
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  int n = ::select(0, &readable, &writable, nullptr, timeoutMs < 0 ? nullptr : &limit);
  if (n == SOCKET_ERROR) return -1;
  int ready = 0;
  if (FD_ISSET(s, forSend ? &writable : &readable)) ready |= kSocketReady;
  if (listener != kInvalidSocket && FD_ISSET(listener, &readable)) ready |= kListenerReady;
  return ready;
}

int setNoDelay(socket_t s) {
  BOOL on = TRUE;
  return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) == 0 ? 0 : -1;
}

int shutdownSend(socket_t s) { return ::shutdown(s, SD_SEND) == 0 ? 0 : -1; }

bool shutdownListener(socket_t s) {
  // shutdown does not wake accept on Windows; closing the socket does.
  ::closesocket(s);
  return true;
}

bool startThread(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  // Reserve, not commit, the small stack: the default would reserve 1 MiB or more.
  auto handle = _beginthreadex(nullptr, kThreadStackBytes, runThread, owned.get(),
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) return false;  // the last-error value says why
  CloseHandle(reinterpret_cast<HANDLE>(handle));
  owned.release();  // the thread owns it now
  return true;
}

void setThreadName(const char* name) {
  // Windows 10 1607 and Server 2016 have it in KernelBase only, later ones in kernel32 as
  // well; older systems lack it and their threads stay unnamed.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const SetDescription set = [] {
    for (const wchar_t* dll : {L"kernel32.dll", L"KernelBase.dll"}) {
      HMODULE module = GetModuleHandleW(dll);
      FARPROC found = module ? GetProcAddress(module, "SetThreadDescription") : nullptr;
      if (found) return reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(found));
    }
    return SetDescription{};
  }();
  if (set) set(GetCurrentThread(), toWide(name).c_str());
}

void sleepMilliseconds(unsigned ms) { Sleep(ms); }

// The 64-bit calls by name: a 32-bit build's time_t and its plain time calls end in 2038.
std::int64_t unixTime() { return _time64(nullptr); }

void utcTime(std::int64_t unixSeconds, std::tm& out) {
  __time64_t t = unixSeconds;
  _gmtime64_s(&out, &t);
}

void localTime(std::int64_t unixSeconds, std::tm& out) {
  __time64_t t = unixSeconds;
  _localtime64_s(&out, &t);
}

void writeConsole(ConsoleStream stream, std::string_view utf8) {
  HANDLE h = GetStdHandle(stream == ConsoleStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;  // no console to tell
  DWORD mode;
  if (GetConsoleMode(h, &mode)) {
    writeWide(h, toWide(utf8));
  } else {
    writeBytes(h, utf8);  // a pipe or a file gets the UTF-8 bytes
  }
}

bool consoleTakesWrite(ConsoleStream) {
  // A console window may hold any write (a selection in it does): every line goes through the
  // writer thread.
  return false;
}

#else

const socket_t kInvalidSocket = -1;
const char* const kLineEnd = "\n";

namespace {

using SockLen = socklen_t;
constexpr int kInvalidArgument = EINVAL;
void setLastError(int code) { errno = code; }
socket_t acceptSocket(socket_t s, sockaddr* addr, SockLen* len) { return ::accept4(s, addr, len, SOCK_CLOEXEC); }

void* runThread(void* arg) {
  runBody(arg);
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

namespace {
long sendPiecesWith(socket_t s, const std::string_view* pieces, std::size_t count, int flags) {
  if (count > kMaxBatch) count = kMaxBatch;  // the caller sends the rest with the next call
  iovec parts[kMaxBatch];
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

long sendPiecesNow(socket_t s, const std::string_view* pieces, std::size_t count) {
  return sendPiecesWith(s, pieces, count, MSG_DONTWAIT);
}

bool isWouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

int waitReady(socket_t s, bool forSend, socket_t listener, int timeoutMs) {
  pollfd fds[2] = {{s, static_cast<short>(forSend ? POLLOUT : POLLIN), 0}, {listener, POLLIN, 0}};
  nfds_t count = listener == kInvalidSocket ? 1 : 2;
  int n;
  do n = ::poll(fds, count, timeoutMs);
  while (n < 0 && errno == EINTR);  // the wait starts over: the caller's deadline still bounds it
  if (n < 0) return -1;
  int ready = 0;
  if (fds[0].revents != 0) ready |= kSocketReady;  // errors and hang-ups too: the next call reports them
  if (count == 2 && fds[1].revents != 0) ready |= kListenerReady;
  return ready;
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

bool shutdownListener(socket_t s) {
  ::shutdown(s, SHUT_RDWR);
  return false;
}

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

std::int64_t unixTime() { return static_cast<std::int64_t>(std::time(nullptr)); }

void utcTime(std::int64_t unixSeconds, std::tm& out) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  gmtime_r(&t, &out);
}

void localTime(std::int64_t unixSeconds, std::tm& out) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  localtime_r(&t, &out);
}

void writeConsole(ConsoleStream stream, std::string_view utf8) {
  int fd = stream == ConsoleStream::Out ? STDOUT_FILENO : STDERR_FILENO;
  while (!utf8.empty()) {
    ssize_t n = ::write(fd, utf8.data(), utf8.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a console that is gone cannot be told about it
    utf8.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {
bool isRegularFile(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}
}  // namespace

bool consoleTakesWrite(ConsoleStream stream) {
  const int fd = stream == ConsoleStream::Out ? STDOUT_FILENO : STDERR_FILENO;
  // A file always takes a write: asked once, it spares a call per line (an access log
  // written to a file is the busy case).
  static const bool isFile[2] = {isRegularFile(STDOUT_FILENO), isRegularFile(STDERR_FILENO)};
  if (isFile[fd - STDOUT_FILENO]) return true;
  // A pipe or terminal that polls writable has room for a write of this size: a pipe a free
  // page, a terminal most of its queue.
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && p.revents == POLLOUT;
}

#endif

// The address calls read the same on both systems.

int bindIPv4(socket_t s, const std::string& address, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    setLastError(kInvalidArgument);
    return -1;
  }
  return ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : -1;
}

int listenOn(socket_t s, int backlog) { return ::listen(s, backlog) == 0 ? 0 : -1; }

int localPort(socket_t s, std::uint16_t& port) {
  sockaddr_in addr{};
  SockLen len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  port = ntohs(addr.sin_port);
  return 0;
}

socket_t acceptConnection(socket_t s, std::string& peerAddress, std::uint16_t& peerPort) {
  sockaddr_in addr{};
  SockLen len = sizeof addr;
  socket_t c = acceptSocket(s, reinterpret_cast<sockaddr*>(&addr), &len);
  if (c == kInvalidSocket) return kInvalidSocket;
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

}  // namespace net::platform
