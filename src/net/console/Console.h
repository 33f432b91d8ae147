#pragma once

#include <chrono>
#include <string_view>

namespace net {

/// Console lines, each whole and in the order written across standard output and error. Lines
/// are queued for a writer thread per stream, which writes those that come together in one
/// call, a few milliseconds after the first; no caller waits for a console that takes nothing
/// (a pipe nobody reads, a paused terminal): lines past a stream's queue bound are dropped and
/// counted, and the other stream's lines go on.
class Console {
 public:
  /// A line on standard output.
  static void line(std::string_view utf8);
  /// A line on standard error.
  static void errorLine(std::string_view utf8);
  /// Waits until the lines written so far have reached the console.
  static void flush();
  /// As flush, for at most limit; false when lines were left unwritten then.
  static bool flushWithin(std::chrono::milliseconds limit);
};

}  // namespace net
