#include "net/http/AccessLog.h"

#include <algorithm>

#include "net/console/Text.h"
#include "net/http/HttpResponse.h"

namespace net {

namespace {

/// Peer bytes (one char per byte) made safe for the console: printable ASCII, the usual case,
/// comes through both conversions unchanged and needs no copy.
std::string_view forConsole(std::string_view bytes, std::string& escaped) {
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) return bytes;
  escaped = escapeControls(latin1ToUtf8(bytes));
  return escaped;
}

}  // namespace

void formatAccessLine(std::string& out, std::string_view peer, std::string_view time, std::string_view requestLine,
                      int code) {
  std::string escaped;
  out.clear();
  appendAll(out, {peer, " - - [", time, "] \"", forConsole(requestLine, escaped), "\" ", CodeDigits(code).text(), " -"});
}

void formatRefusalLine(std::string& out, std::string_view peer, std::string_view time, int code,
                       std::string_view why) {
  std::string escaped;
  out.clear();
  appendAll(out, {peer, " - - [", time, "] refused with ", CodeDigits(code).text(), ": ", forConsole(why, escaped)});
}

}  // namespace net
