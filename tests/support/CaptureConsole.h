#pragma once

#include <gtest/gtest.h>

#include <string>

#include "net/console/Console.h"

namespace testing_support {

/// Captures what the code under test writes to standard output and standard error. Console
/// lines go out through a writer thread: the capture waits for it at both ends.
class CaptureConsole {
 public:
  CaptureConsole() {
    net::Console::flush();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
  }
  /// Ends the capture; call once.
  void stop() {
    net::Console::flush();
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
  }
  std::string out;
  std::string err;
};

}  // namespace testing_support
