#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace net {

/// The byte stream a handler talks to: a connected socket, or an in-memory stream in tests.
class Stream {
 public:
  virtual ~Stream() = default;
  /// Up to size bytes; 0 means the peer has ended its sending. Throws NetError on failure.
  virtual std::size_t receive(char* data, std::size_t size) = 0;
  /// Sends every byte or throws NetError.
  virtual void sendAll(std::string_view data) = 0;

  /// Up to count receives of at most size bytes each, into data, data + size, ... in turn:
  /// waits for the first, then takes only what has already arrived. lengths[i] gets receive
  /// i's byte count, 0 meaning the peer has ended its sending. Returns the number of receives
  /// (at least 1). Throws NetError on failure. This one makes a single receive.
  virtual std::size_t receiveBatch(char* data, std::size_t size, std::size_t count, std::size_t* lengths) {
    (void)count;
    lengths[0] = receive(data, size);
    return 1;
  }
  /// Sends every byte of the pieces, in order, or throws NetError.
  virtual void sendAll(const std::string_view* pieces, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) sendAll(pieces[i]);
  }
  /// As sendAll, for the last bytes this side sends: the end of the stream (shutdownSend or the
  /// close), which must follow at once, may leave in the same packet.
  virtual void sendLast(const std::string_view* pieces, std::size_t count) { sendAll(pieces, count); }
  /// Lets small sends leave at once rather than be held back to be coalesced.
  virtual void setNoDelay() {}
  /// Ends our sending; the peer sees the end of the stream. Throws NetError on failure.
  virtual void shutdownSend() = 0;
  /// As receive, but waits at most timeoutMs for bytes or the end; empty when none came.
  virtual std::optional<std::size_t> receiveWithin(char* data, std::size_t size, int timeoutMs) = 0;

  /// Thrown by a stream that gave its peer up so that others could be served; what() is the
  /// whole console line, with the peer's address. Every later call throws it again.
  class GivenUp : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };
};

}  // namespace net
