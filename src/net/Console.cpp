#include "net/Console.h"

#include <cstring>
#include <string>

#include "net/Platform.h"

namespace net {

namespace {
void writeLine(platform::ConsoleStream stream, std::string_view text) {
  // Most lines are short: those are put together on the stack, sparing the heap (a
  // connection's thread that has not touched the heap costs less memory while it waits).
  char small[256];
  const std::size_t endBytes = std::strlen(platform::kLineEnd);
  if (text.size() + endBytes <= sizeof small) {
    std::memcpy(small, text.data(), text.size());
    std::memcpy(small + text.size(), platform::kLineEnd, endBytes);
    platform::writeConsole(stream, {small, text.size() + endBytes});
    return;
  }
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text).append(platform::kLineEnd);
  platform::writeConsole(stream, line);
}
}  // namespace

void Console::line(std::string_view utf8) { writeLine(platform::ConsoleStream::Out, utf8); }

void Console::errorLine(std::string_view utf8) { writeLine(platform::ConsoleStream::Err, utf8); }

void Console::raw(std::string_view utf8) { platform::writeConsole(platform::ConsoleStream::Out, utf8); }

}  // namespace net
