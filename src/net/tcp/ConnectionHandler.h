#pragma once

#include <cstdint>
#include <string>

#include "net/tcp/Stream.h"

namespace net {

struct Peer {
  std::string address;  ///< dotted IPv4
  std::uint16_t port = 0;
};

/// Base of a service's per-connection handler: the server layer makes one per connection
/// and calls setup, handle and finish in turn. It borrows the stream; the layer owns it.
class ConnectionHandler {
 public:
  ConnectionHandler(Stream& stream, const Peer& peer) : stream_(stream), peer_(peer) {}
  virtual ~ConnectionHandler() = default;
  ConnectionHandler(const ConnectionHandler&) = delete;
  ConnectionHandler& operator=(const ConnectionHandler&) = delete;

  virtual void setup() {}
  virtual void handle() = 0;
  virtual void finish() {}

 protected:
  Stream& stream_;
  const Peer& peer_;
};

}  // namespace net
