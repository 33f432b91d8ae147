#pragma once

#include <cstddef>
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
};

}  // namespace net
