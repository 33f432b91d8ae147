#include "net/Console.h"

#include <string>

#include "net/Platform.h"

namespace net {

namespace {
void writeLine(platform::ConsoleStream stream, std::string_view text) {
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
