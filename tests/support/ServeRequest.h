#pragma once

#include <deque>
#include <string>

#include "http_echo/MyRequestHandler.h"
#include "support/CaptureConsole.h"
#include "support/MemoryStream.h"
#include "support/Responses.h"  // bodyOf for the tests that serve requests

namespace testing_support {

struct Served {
  std::string response;  ///< bytes sent to the peer
  std::string out;       ///< standard output
  std::string err;       ///< standard error
  int sends = 0;
  int lastSends = 0;  ///< sends made as the connection's last bytes
};

/// Runs one HTTP echo request over a scripted stream; the layer's own failures escape.
inline Served serveRequest(MemoryStream& stream, const net::RequestLimits& limits = {}) {
  net::Peer peer{"192.0.2.7", 40000};
  CaptureConsole console;
  try {
    MyRequestHandler handler(stream, peer, limits);
    handler.handle();
  } catch (...) {
    console.stop();
    throw;
  }
  console.stop();
  return {stream.sent, console.out, console.err, stream.sends(), stream.lastSends};
}

inline Served serveRequest(std::deque<std::string> chunks, const net::RequestLimits& limits = {}) {
  MemoryStream stream(std::move(chunks));
  return serveRequest(stream, limits);
}

}  // namespace testing_support
