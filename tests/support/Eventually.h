#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

/// Checks condition every few milliseconds until it holds or timeout has passed; true when it
/// held. The bound only ends a wait that would otherwise hang: the test waits for a state.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testing_support
