#include "net/console/Console.h"

#include <cstddef>

#include "net/console/ConsoleWriter.h"
#include "net/os/Platform.h"

namespace net {

namespace {
// Per stream, several hundred access-log lines: enough to ride out a console that is slow for
// a moment.
constexpr std::size_t kRingBytes = 64 * 1024;
// A request line may take 64 KiB, and four times that in its log line once escaped.
constexpr std::size_t kHeapBytes = 1024 * 1024;

ConsoleWriter& writer() {
  // Made by the first line (the banner) and never destroyed: threads may write until the
  // process ends.
  static ConsoleWriter* const instance =
      new ConsoleWriter(platform::writeConsole, kRingBytes, kHeapBytes,
                        platform::consoleStreamsShared() ? std::nullopt
                                                         : std::optional(ConsoleWriter::kStallTime));
  return *instance;
}
}  // namespace

void Console::line(std::string_view utf8) { writer().line(platform::ConsoleStream::Out, utf8); }

void Console::errorLine(std::string_view utf8) { writer().line(platform::ConsoleStream::Err, utf8); }

void Console::flush() { writer().flush(); }

bool Console::flushWithin(std::chrono::milliseconds limit) { return writer().flushWithin(limit); }

}  // namespace net
