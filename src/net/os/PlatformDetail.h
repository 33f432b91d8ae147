#pragma once
// What the system files of the platform layer (PlatformPosix.cpp, PlatformWindows.cpp) share
// with its common part, Platform.cpp. Nothing outside src/net/os includes it.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstddef>

#include "net/os/Platform.h"

namespace net::platform::detail {

#ifdef _WIN32
using SockLen = int;
#else
using SockLen = socklen_t;
#endif

// Enough for a handler's 1 KiB buffer, the formatting it does and an exception's unwinding,
// with room to spare; only the pages a thread touches take memory, and thousands of
// connection threads fit also in a 32-bit address space.
constexpr std::size_t kThreadStackBytes = 32 * 1024;
// The most receives or pieces one batched call takes; their headers live on the thread's
// stack, which stays small.
constexpr std::size_t kMaxBatch = 16;

/// The system's error number for an invalid argument.
extern const int kInvalidArgument;
void setLastError(int code);
/// accept, with the new socket not inherited by child processes where the system can say so.
socket_t acceptSocket(socket_t s, sockaddr* addr, SockLen* len);

}  // namespace net::platform::detail
