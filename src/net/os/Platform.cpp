// The part of the platform layer that reads the same on every system.

#include <memory>

#include "net/os/PlatformDetail.h"

namespace net::platform {

// The address calls read the same on both systems.

int bindIPv4(socket_t s, const std::string& address, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    detail::setLastError(detail::kInvalidArgument);
    return -1;
  }
  return ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : -1;
}

int listenOn(socket_t s, int backlog) { return ::listen(s, backlog) == 0 ? 0 : -1; }

int localPort(socket_t s, std::uint16_t& port) {
  sockaddr_in addr{};
  detail::SockLen len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  port = ntohs(addr.sin_port);
  return 0;
}

socket_t acceptConnection(socket_t s, std::string& peerAddress, std::uint16_t& peerPort) {
  sockaddr_in addr{};
  detail::SockLen len = sizeof addr;
  socket_t c = detail::acceptSocket(s, reinterpret_cast<sockaddr*>(&addr), &len);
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

int waitReady(socket_t s, bool forSend, int timeoutMs) {
  Waited one{s, forSend, false};
  return waitAny(&one, 1, timeoutMs);
}

}  // namespace net::platform
