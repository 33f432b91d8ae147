#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "ClientCalls.h"  // tests/support/linux or windows
#include "net/os/Platform.h"
#include "support/Sockets.h"

namespace testing_support {

/// A client connection to a loopback port, on the platform layer, so the same tests run on
/// every system. Every wait is bounded by a patience: time without progress, which only ends a
/// wait that would otherwise hang; a loaded machine stays far inside the default one.
class LoopbackClient {
 public:
  static constexpr std::chrono::milliseconds kPatience{30000};

  /// How the peer's side of the connection has ended, as far as the receives have seen.
  enum class End { Open, Orderly, Reset };

  /// A connect that failed, with the system's error number.
  struct ConnectFailed : std::runtime_error {
    ConnectFailed(std::uint16_t port, int code)
        : std::runtime_error("connect to port " + std::to_string(port) + ": error " + std::to_string(code)),
          code(code) {}
    int code;
  };

  explicit LoopbackClient(std::uint16_t port, std::chrono::milliseconds patience = kPatience) {
    useSockets();
    socket_ = net::platform::openStreamSocket();
    if (socket_ == net::platform::kInvalidSocket) throw ConnectFailed(port, net::platform::lastError());
    if (connectLoopback(socket_, port, millis(patience)) != 0) {
      const int code = net::platform::lastError();
      close();
      throw ConnectFailed(port, code);
    }
  }
  ~LoopbackClient() { close(); }
  LoopbackClient(LoopbackClient&& other) noexcept
      : socket_(std::exchange(other.socket_, net::platform::kInvalidSocket)),
        end_(other.end_),
        sendFailed_(other.sendFailed_) {}
  LoopbackClient& operator=(LoopbackClient&& other) noexcept {
    close();
    socket_ = std::exchange(other.socket_, net::platform::kInvalidSocket);
    end_ = other.end_;
    sendFailed_ = other.sendFailed_;
    return *this;
  }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  /// Sends every byte; throws when the connection fails or takes nothing for the patience.
  void send(std::string_view data, std::chrono::milliseconds patience = kPatience) {
    if (!trySend(data, patience)) throw std::runtime_error("send failed or stalled");
  }
  /// Sends every byte; false when the connection failed or took nothing for the patience.
  bool trySend(std::string_view data, std::chrono::milliseconds patience = kPatience) {
    return sendUntilStalled(data, patience) == data.size();
  }
  /// Sends from the front of data until all is sent, the connection fails, or no byte leaves
  /// for stall (the peer reads nothing and the buffers are full); the bytes sent.
  std::size_t sendUntilStalled(std::string_view data, std::chrono::milliseconds stall) {
    std::size_t done = 0;
    while (done < data.size()) {
      const std::string_view rest = data.substr(done, 65536);
      const long n = net::platform::sendPiecesNow(socket_, &rest, 1);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && !net::platform::isWouldBlock(net::platform::lastError())) {
        sendFailed_ = true;
        break;
      }
      if (net::platform::waitReady(socket_, true, millis(stall)) <= 0) break;
    }
    return done;
  }
  /// True once a send failed (the connection broke), not merely stalled.
  bool sendFailed() const { return sendFailed_; }
  void shutdownSend() { net::platform::shutdownSend(socket_); }

  /// Reads until size bytes came, the peer ended, or no byte came for the patience.
  std::string receive(std::size_t size, std::chrono::milliseconds patience = kPatience) {
    std::string got;
    char buffer[65536];
    while (got.size() < size && end_ == End::Open) {
      if (net::platform::waitReady(socket_, false, millis(patience)) <= 0) break;
      const long n = net::platform::receive(socket_, buffer, std::min(sizeof buffer, size - got.size()));
      if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
      else end_ = n == 0 ? End::Orderly : End::Reset;
    }
    return got;
  }
  /// Everything until the peer ends; end() then tells how it did, or Open when it went quiet.
  std::string receiveAll(std::chrono::milliseconds patience = kPatience) { return receive(SIZE_MAX, patience); }

  /// Sends data while reading what comes back, so that neither side's buffers fill and stall
  /// the other; then ends the sending and reads to the end.
  std::string exchange(std::string_view data, std::chrono::milliseconds patience = kPatience) {
    std::thread sender([this, data, patience] {
      if (trySend(data, patience)) shutdownSend();
    });
    std::string got = receiveAll(patience);
    sender.join();
    return got;
  }

  End end() const { return end_; }
  /// True once the peer ended its side, orderly or by a reset.
  bool ended() const { return end_ != End::Open; }

  /// Makes close send a reset instead of an orderly end.
  void resetOnClose() { lingerNotOnClose(socket_); }
  void close() {
    if (socket_ != net::platform::kInvalidSocket) net::platform::closeSocket(socket_);
    socket_ = net::platform::kInvalidSocket;
  }

  /// The client's own port, as the server's lines name it.
  std::uint16_t localPort() const {
    std::uint16_t port = 0;
    net::platform::localPort(socket_, port);
    return port;
  }

 private:
  static int millis(std::chrono::milliseconds span) { return static_cast<int>(span.count()); }

  net::platform::socket_t socket_ = net::platform::kInvalidSocket;
  End end_ = End::Open;
  bool sendFailed_ = false;
};

inline const char* describe(LoopbackClient::End end) {
  switch (end) {
    case LoopbackClient::End::Open: return "no end (timed out)";
    case LoopbackClient::End::Orderly: return "orderly end";
    case LoopbackClient::End::Reset: return "reset";
  }
  return "?";
}

}  // namespace testing_support
