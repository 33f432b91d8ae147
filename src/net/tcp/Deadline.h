#pragma once

#include <algorithm>
#include <chrono>

namespace net {

using Clock = std::chrono::steady_clock;

/// Milliseconds from now until t, 0 once it has passed: the timeout of a wait that must end by t.
inline int millisecondsUntil(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

}  // namespace net
