#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace testing_support {

/// A blocking loopback client whose reads give up after a timeout, so no test can hang. The
/// default timeout only ends a wait that would otherwise hang; a loaded machine stays far inside it.
class Client {
 public:
  static constexpr int kPatienceMs = 30000;

  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      done += static_cast<std::size_t>(n);
    }
  }
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }

  /// Reads until size bytes came, the peer closed, or timeoutMs passed without data.
  std::string receive(std::size_t size, int timeoutMs = kPatienceMs) {
    std::string got;
    char buffer[4096];
    while (got.size() < size) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) break;
      ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, size - got.size()), 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  /// Everything until the peer closes.
  std::string receiveAll(int timeoutMs = kPatienceMs) { return receive(SIZE_MAX, timeoutMs); }
  bool closedByPeer() const { return closed_; }

  /// Makes close send a reset instead of a normal end.
  void resetOnClose() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }

 private:
  int fd_;
  bool closed_ = false;
};

}  // namespace testing_support
