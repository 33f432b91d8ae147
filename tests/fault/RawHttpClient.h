#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace fault {

/// A loopback client that tells how its connection ended: an orderly end of stream, a reset,
/// or nothing more within the time given.
class RawHttpClient {
 public:
  enum class End { Orderly, Reset, TimedOut };

  explicit RawHttpClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  }
  ~RawHttpClient() { ::close(fd_); }
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  /// Sends every byte; false when the connection failed first.
  bool send(const std::string& data) {
    for (std::size_t done = 0; done < data.size();) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }

  /// One receive of up to size bytes, waiting at most timeoutMs; 0 at the end or on a timeout.
  long receiveSome(char* data, std::size_t size, int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return 0;
    return static_cast<long>(::recv(fd_, data, size, 0));
  }

  /// Reads until the connection ends, or no byte comes for timeoutMs; got receives the bytes.
  End receiveToEnd(std::string& got, int timeoutMs) {
    char buffer[65536];
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return End::TimedOut;
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return End::Orderly;
      if (n < 0) return End::Reset;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }

  /// The client's own port, as the server's lines show it.
  std::uint16_t localPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

 private:
  int fd_;
};

inline const char* describe(RawHttpClient::End end) {
  switch (end) {
    case RawHttpClient::End::Orderly: return "orderly end";
    case RawHttpClient::End::Reset: return "reset";
    case RawHttpClient::End::TimedOut: return "timed out";
  }
  return "?";
}

}  // namespace fault
