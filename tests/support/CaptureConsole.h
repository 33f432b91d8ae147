#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testing_support {

/// Captures what the code under test writes to standard output and standard error.
class CaptureConsole {
 public:
  CaptureConsole() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
  }
  /// Ends the capture; call once.
  void stop() {
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
  }
  std::string out;
  std::string err;
};

}  // namespace testing_support
