/*
 * Shuts down sending first, then drains input against one deadline fixed up front: each wait gets
 * only the time left, not a fresh allowance.
 */
#include "net/tcp/LingeringClose.h"

#include <exception>

#include "net/tcp/Deadline.h"

namespace net {

void lingeringClose(Stream& stream, const LingerLimits& limits) {
  try {
    stream.shutdownSend();
    const auto end = Clock::now() + std::chrono::milliseconds(limits.ms);
    char dropped[16 * 1024];
    for (std::size_t total = 0; total < limits.bytes;) {
      auto got = stream.receiveWithin(dropped, sizeof dropped, millisecondsUntil(end));
      if (!got || *got == 0) return;
      total += *got;
    }
  } catch (const std::exception&) {
  }
}

}  // namespace net
