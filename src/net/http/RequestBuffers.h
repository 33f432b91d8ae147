#pragma once

#include <string>

#include "net/http/HttpRequestParser.h"

namespace net {

/// The buffers a request handler works in. They pass from each handler to the next on the
/// same thread, so that serving a request allocates next to nothing.
struct RequestBuffers {
  std::string in;       ///< receive room: the head, then body bytes
  std::string out;      ///< response bytes not yet sent
  std::string logLine;  ///< the access-log line being made
  RequestHead head;     ///< its header list keeps its room
};

/// Swaps in the buffers the last handler on this thread left; a handler that finds them taken
/// (another is alive on the thread) keeps the empty ones it has.
void takeSpareBuffers(RequestBuffers& buffers);
/// Leaves the buffers to the next handler on this thread, except one that a large request
/// made bigger than is worth keeping.
void leaveSpareBuffers(RequestBuffers& buffers);

}  // namespace net
