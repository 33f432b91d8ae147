#pragma once

#include <deque>
#include <string>

#include "http_echo/MyRequestHandler.h"
#include "support/CaptureConsole.h"
#include "support/MemoryStream.h"

namespace testing_support {

struct Served {
  std::string response;  ///< bytes sent to the peer
  std::string out;       ///< standard output
  std::string err;       ///< standard error
  int sends = 0;
};

/// Runs one HTTP echo request over a scripted stream; the layer's own failures escape.
inline Served serveRequest(MemoryStream& stream) {
  net::Peer peer{"192.0.2.7", 40000};
  CaptureConsole console;
  try {
    MyRequestHandler handler(stream, peer);
    handler.handle();
  } catch (...) {
    console.stop();
    throw;
  }
  console.stop();
  return {stream.sent, console.out, console.err, stream.sends()};
}

inline Served serveRequest(std::deque<std::string> chunks) {
  MemoryStream stream(std::move(chunks));
  return serveRequest(stream);
}

/// The body of an HTTP response (after the empty line).
inline std::string bodyOf(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

}  // namespace testing_support
