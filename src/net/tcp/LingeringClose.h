#pragma once

#include <cstddef>

#include "net/tcp/Stream.h"

namespace net {

/// How long a lingering close goes on reading.
struct LingerLimits {
  int ms = 2000;
  std::size_t bytes = 8u << 20;
};

/// For a peer that may still be sending when its answer has gone: ends our sending, then reads
/// and drops what still comes, within the limits, so that closing resets nothing the peer has
/// still to read. Failures end it quietly: the answer has gone, and the close follows either way.
void lingeringClose(Stream& stream, const LingerLimits& limits = {});

}  // namespace net
