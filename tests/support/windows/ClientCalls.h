#pragma once
// The socket calls a test client makes and the server never does, as Winsock has them.
// tests/CMakeLists.txt picks this file or Linux'.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>

#include "net/os/Platform.h"

namespace testing_support {

/// Connects s to 127.0.0.1:port, waiting at most timeoutMs (a full listen queue would
/// otherwise hold the connect for long); 0, or -1 with the error in
/// net::platform::lastError() (WSAETIMEDOUT when the time passed).
inline int connectLoopback(net::platform::socket_t s, std::uint16_t port, int timeoutMs) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  u_long on = 1, off = 0;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) return -1;
  int error = 0;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK) {
      // A refused connect shows in the exception set, a made one in the writable set.
      fd_set done, failed;
      FD_ZERO(&done);
      FD_ZERO(&failed);
      FD_SET(s, &done);
      FD_SET(s, &failed);
      timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
      int size = sizeof error;
      error = ::select(0, nullptr, &done, &failed, &limit) <= 0 ? WSAETIMEDOUT
              : ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0
                  ? WSAGetLastError()
                  : error;
    }
  }
  ::ioctlsocket(s, FIONBIO, &off);
  WSASetLastError(error);
  return error == 0 ? 0 : -1;
}

/// Makes closing s send a reset instead of an orderly end.
inline int lingerNotOnClose(net::platform::socket_t s) {
  linger hard{1, 0};
  return ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
}

/// Segments s has sent so far: -1, not counted here (Winsock sends the end of a stream apart
/// from the bytes before it anyway).
inline long segmentsSent(net::platform::socket_t) { return -1; }

/// Sets the error number net::platform::lastError() reads next, as a failed call would.
inline void setLastError(int code) { WSASetLastError(code); }

}  // namespace testing_support
