#pragma once

#include <string_view>

namespace net {

/// Console lines: each is written whole with one call and reaches the console at once,
/// also when the output is a pipe or a file.
class Console {
 public:
  /// A line on standard output.
  static void line(std::string_view utf8);
  /// A line on standard error.
  static void errorLine(std::string_view utf8);
  /// Bytes written to standard output as they are, with no line end added.
  static void raw(std::string_view utf8);
};

}  // namespace net
