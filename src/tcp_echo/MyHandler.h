#pragma once

#include <cstddef>

#include "net/tcp/ConnectionHandler.h"

/// The TCP echo: sends back every byte of the connection, in order, 1024 bytes at a time.
class MyHandler : public net::ConnectionHandler {
 public:
  using ConnectionHandler::ConnectionHandler;

  /// The most bytes one receive takes.
  static constexpr std::size_t kChunk = 1024;
  /// Receives gathered into one call (and their bytes into one send) while a burst lasts.
  static constexpr std::size_t kBurstReceives = 16;

  void setup() override;
  void handle() override;

 private:
  /// Echoes in batches while each brings a full burst; false when the peer has ended its sending.
  bool echoBurst();
};
