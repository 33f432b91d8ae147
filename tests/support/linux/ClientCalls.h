#pragma once
// The socket calls a test client makes and the server never does, as Linux has them.
// tests/CMakeLists.txt picks this file or Windows'.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "net/os/Platform.h"

namespace testing_support {

/// Connects s to 127.0.0.1:port, waiting at most timeoutMs (a full listen queue would
/// otherwise hold the connect for minutes); 0, or -1 with the error in
/// net::platform::lastError() (ETIMEDOUT when the time passed).
inline int connectLoopback(net::platform::socket_t s, std::uint16_t port, int timeoutMs) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int flags = ::fcntl(s, F_GETFL);
  if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  int error = 0;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = errno;
    pollfd p{s, POLLOUT, 0};
    if (error == EINPROGRESS) {
      socklen_t size = sizeof error;
      error = ::poll(&p, 1, timeoutMs) != 1 ? ETIMEDOUT
              : ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) != 0 ? errno
                                                                         : error;
    }
  }
  ::fcntl(s, F_SETFL, flags);
  errno = error;
  return error == 0 ? 0 : -1;
}

/// Makes closing s send a reset instead of an orderly end.
inline int lingerNotOnClose(net::platform::socket_t s) {
  linger hard{1, 0};
  return ::setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

/// Segments s has sent so far, or -1 where TCP_INFO has no count of them (qemu-user).
inline long segmentsSent(net::platform::socket_t s) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || size < offsetof(tcp_info, tcpi_segs_out) + 4) return -1;
  return static_cast<long>(info.tcpi_segs_out);
}

/// Sets the error number net::platform::lastError() reads next, as a failed call would.
inline void setLastError(int code) { errno = code; }

}  // namespace testing_support
