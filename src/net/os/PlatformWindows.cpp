// The platform layer on Windows: Winsock, the Win32 console and the 64-bit time calls.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <process.h>
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>

#include "net/os/PlatformDetail.h"

namespace net::platform {

const socket_t kInvalidSocket = INVALID_SOCKET;
const char* const kLineEnd = "\r\n";

namespace detail {
const int kInvalidArgument = WSAEINVAL;
void setLastError(int code) { WSASetLastError(code); }
socket_t acceptSocket(socket_t s, sockaddr* addr, SockLen* len) { return ::accept(s, addr, len); }
}  // namespace detail

namespace {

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
  std::unique_ptr<ThreadBody> body(static_cast<ThreadBody*>(arg));
  (*body)();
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
  // A pipe another process set to PIPE_NOWAIT takes nothing while full, yet reports success:
  // wait and try again, as a blocking write would, so the lines are held or counted.
  constexpr DWORD kFullPipeWaitMs = 10;
  while (!bytes.empty()) {
    DWORD written = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(h, bytes.data(), want, &written, nullptr)) return;
    if (written == 0) {
      Sleep(kFullPipeWaitMs);
      continue;
    }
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
    case ERROR_OPERATION_ABORTED:  // the same, as Wine reports it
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
  if (count > detail::kMaxBatch) count = detail::kMaxBatch;  // the caller sends the rest with the next call
  WSABUF parts[detail::kMaxBatch];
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

long sendPiecesNow(socket_t s, const std::string_view* pieces, std::size_t count, bool) {
  // Winsock has no flag to hold bytes for the end of the stream: they leave as they come.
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

long peekNow(socket_t s) {
  int ready = readyNow(s, false);
  if (ready == SOCKET_ERROR) return -1;
  if (ready == 0) {
    WSASetLastError(WSAEWOULDBLOCK);
    return -1;
  }
  char byte;
  int n = ::recv(s, &byte, 1, MSG_PEEK);  // returns at once, as in receiveNow
  return n == SOCKET_ERROR ? -1 : n;
}

int waitAny(Waited* sockets, std::size_t count, int timeoutMs) {
  if (count > kMaxWaited) {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  fd_set readable, writable;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  for (std::size_t i = 0; i < count; ++i) FD_SET(sockets[i].socket, sockets[i].forSend ? &writable : &readable);
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  int n = ::select(0, &readable, &writable, nullptr, timeoutMs < 0 ? nullptr : &limit);
  if (n == SOCKET_ERROR) return -1;
  for (std::size_t i = 0; i < count; ++i)
    sockets[i].ready = FD_ISSET(sockets[i].socket, sockets[i].forSend ? &writable : &readable) != 0;
  return n;
}

bool boundReceive(socket_t, int) { return false; }

int setNoDelay(socket_t s) {
  BOOL on = TRUE;
  return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) == 0 ? 0 : -1;
}

int shutdownSend(socket_t s) { return ::shutdown(s, SD_SEND) == 0 ? 0 : -1; }

int setKeepAlive(socket_t s, int idleSeconds, int intervalSeconds, int probes) {
  // From Vista on the probe count is fixed at 10 (TCP_KEEPCNT came with Windows 10 1709).
  constexpr unsigned long kWindowsProbes = 10;
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<unsigned long>(idleSeconds) * 1000;
  values.keepaliveinterval =
      std::max(1ul, static_cast<unsigned long>(intervalSeconds) * static_cast<unsigned long>(probes) * 1000 / kWindowsProbes);
  DWORD returned = 0;
  return ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr) == 0 ? 0 : -1;
}

// Whether an accepted socket takes SIO_KEEPALIVE_VALS from its listener is not documented:
// each is given it.
void keepAliveAccepted(socket_t s, int idleSeconds, int intervalSeconds, int probes) {
  setKeepAlive(s, idleSeconds, intervalSeconds, probes);
}

// Winsock's SO_CONDITIONAL_ACCEPT is another thing (the program decides each connection):
// connections are handed over at once, as they always were.
bool shutdownListener(socket_t s) {
  // shutdown does not wake accept on Windows; closing the socket does.
  ::closesocket(s);
  return true;
}

namespace {
std::function<void()>* beforeEndRequested = nullptr;

BOOL WINAPI endRequested(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      try {
        (*beforeEndRequested)();
      } catch (...) {
        // The process ends all the same.
      }
  }
  return FALSE;  // the system's own handler then ends the process, with the exit status it gives
}
}  // namespace

void onEndRequest(std::function<void()> beforeEnd) {
  // Called by the system on a thread of its own for each event.
  beforeEndRequested = new std::function<void()>(std::move(beforeEnd));
  SetConsoleCtrlHandler(endRequested, TRUE);
}

bool startThread(ThreadBody&& body) {
  auto owned = std::make_unique<ThreadBody>(std::move(body));
  // Reserve, not commit, the small stack: the default would reserve 1 MiB or more.
  auto handle = _beginthreadex(nullptr, detail::kThreadStackBytes, runThread, owned.get(),
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) {
    body = std::move(*owned);  // the caller's again, to close what it holds
    return false;              // the last-error value says why
  }
  CloseHandle(reinterpret_cast<HANDLE>(handle));
  owned.release();  // the thread owns it now
  return true;
}

void waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout) {
  // cv.wait_for turns the timeout into a date on the system clock, which the 32-bit build's
  // time_t cannot hold past January 2038: the wait would then last until a notify. A relative
  // wait needs no date.
  const timespec relative{static_cast<time_t>(timeout.count() / 1000),
                          static_cast<long>(timeout.count() % 1000 * 1000000)};
  pthread_cond_timedwait_relative_np(cv.native_handle(), lock.mutex()->native_handle(), &relative);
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

std::string argumentText(const char* argument) {
  int n = MultiByteToWideChar(CP_ACP, 0, argument, -1, nullptr, 0);
  if (n <= 1) return {};
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, argument, -1, wide.data(), n);
  wide.pop_back();  // the terminating null
  return toUtf8(wide);
}

bool consoleStreamsShared() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode;
  if (out == err || (GetConsoleMode(out, &mode) && GetConsoleMode(err, &mode))) return true;  // one console window
  const DWORD type = GetFileType(out);
  if (type != GetFileType(err)) return false;
  if (type == FILE_TYPE_DISK) {
    BY_HANDLE_FILE_INFORMATION a, b;
    return GetFileInformationByHandle(out, &a) && GetFileInformationByHandle(err, &b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
  }
  // Two handles of one pipe (2>&1 | more) only Windows 10 and later can tell apart from two
  // pipes; before that they count as one, which keeps their order.
  using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
  HMODULE kernelBase = GetModuleHandleW(L"kernelbase.dll");
  FARPROC found = kernelBase != nullptr ? GetProcAddress(kernelBase, "CompareObjectHandles") : nullptr;
  return found == nullptr || reinterpret_cast<Compare>(reinterpret_cast<void*>(found))(out, err);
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

}  // namespace net::platform
