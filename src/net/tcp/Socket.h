/*
 * Wraps a platform socket handle as a Stream, with kInvalidSocket marking an object that owns
 * nothing. Constructing from a raw handle takes ownership and a move passes it on. The destructor
 * goes through close(), so an emptied object is destroyed without touching the OS.
 */
#pragma once

#include <cstdint>
#include <string>

#include "net/os/Platform.h"
#include "net/tcp/Stream.h"

namespace net {

/// Owns one OS socket and closes it on destruction; move-only.
class Socket : public Stream {
 public:
  Socket() = default;
  explicit Socket(platform::socket_t s) : s_(s) {}
  Socket(Socket&& other) noexcept : s_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() override { close(); }

  /// A socket bound to address:port and listening; throws NetError naming the failed call.
  static Socket listenTcp(const std::string& address, std::uint16_t port, int backlog);

  bool valid() const { return s_ != platform::kInvalidSocket; }
  // Only lends the handle: this object still closes it, so the caller must not.
  platform::socket_t native() const { return s_; }
  // Gives the handle up unclosed; closing it becomes the caller's duty.
  platform::socket_t release();
  void close();

  std::uint16_t localPort() const;
  std::size_t receive(char* data, std::size_t size) override;
  void sendAll(std::string_view data) override;
  std::size_t receiveBatch(char* data, std::size_t size, std::size_t count, std::size_t* lengths) override;
  void sendAll(const std::string_view* pieces, std::size_t count) override;
  void setNoDelay() override;
  void shutdownSend() override;
  std::optional<std::size_t> receiveWithin(char* data, std::size_t size, int timeoutMs) override;

 private:
  platform::socket_t s_ = platform::kInvalidSocket;
};

}  // namespace net
