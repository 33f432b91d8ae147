/*
 * Turns the platform layer's return codes into Stream's contract: a negative result becomes a
 * NetError naming the failed call, and a send that took only part is repeated until nothing is
 * left. Ownership of the handle moves through release(), which move construction, move assignment
 * and close() all use, so that one object at a time is responsible for closing it.
 */
#include "net/tcp/Socket.h"

#include "net/os/NetError.h"
#include "net/tcp/UnsentPieces.h"

namespace net {

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // The handle held so far would leak if it were merely overwritten. Without the self-check,
    // this close would destroy the very handle about to be taken over.
    close();
    s_ = other.release();
  }
  return *this;
}

Socket Socket::listenTcp(const std::string& address, std::uint16_t port, int backlog) {
  // Owned from the start, so a throw from any later step closes the handle on the way out.
  Socket s(platform::openStreamSocket());
  if (!s.valid()) throw NetError("socket");
  if (platform::setListenerOptions(s.s_) != 0) throw NetError("setsockopt");
  if (platform::bindIPv4(s.s_, address, port) != 0) throw NetError("bind");
  if (platform::listenOn(s.s_, backlog) != 0) throw NetError("listen");
  return s;
}

platform::socket_t Socket::release() {
  platform::socket_t s = s_;
  s_ = platform::kInvalidSocket;
  return s;
}

void Socket::close() {
  // The member is invalid before the OS call is made, so a repeated close, or the destructor after
  // one, does nothing.
  if (valid()) platform::closeSocket(release());
}

std::uint16_t Socket::localPort() const {
  std::uint16_t port = 0;
  if (platform::localPort(s_, port) != 0) throw NetError("getsockname");
  return port;
}

std::size_t Socket::receive(char* data, std::size_t size) {
  long n = platform::receive(s_, data, size);
  if (n < 0) throw NetError("recv");
  return static_cast<std::size_t>(n);
}

void Socket::sendAll(std::string_view data) {
  while (!data.empty()) {
    long n = platform::send(s_, data.data(), data.size());
    if (n < 0) throw NetError("send");
    // If 4 of 10 bytes went, the next round sends the remaining 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t Socket::receiveBatch(char* data, std::size_t size, std::size_t count, std::size_t* lengths) {
  long n = platform::receiveBatch(s_, data, size, count, lengths);
  if (n < 0) throw NetError("recv");
  return static_cast<std::size_t>(n);
}

void Socket::sendAll(const std::string_view* pieces, std::size_t count) {
  for (UnsentPieces unsent(pieces, count); !unsent.empty();) {
    long n = platform::sendPieces(s_, unsent.pieces(), unsent.count());
    if (n < 0) throw NetError("send");
    unsent.advance(static_cast<std::size_t>(n));
  }
}

void Socket::setNoDelay() {
  platform::setNoDelay(s_);  // only a hint: the bytes flow the same without it
}

void Socket::shutdownSend() {
  if (platform::shutdownSend(s_) != 0) throw NetError("shutdown");
}

std::optional<std::size_t> Socket::receiveWithin(char* data, std::size_t size, int timeoutMs) {
  int ready = platform::waitReady(s_, false, timeoutMs);
  if (ready < 0) throw NetError("poll");
  // Empty is kept apart from 0: a peer that ended its sending makes the socket ready, and receive
  // then returns 0.
  if (ready == 0) return std::nullopt;
  return receive(data, size);
}

}  // namespace net
