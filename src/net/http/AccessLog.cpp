#include "net/http/AccessLog.h"

#include <algorithm>

#include "net/console/Text.h"
#include "net/http/HttpResponse.h"

namespace net {

namespace {

/// Appends peer bytes (one char per byte) made safe for the console.
void appendForConsole(std::string& out, std::string_view bytes) {
  // Printable ASCII, the usual case, comes through both conversions unchanged.
  bool printable = std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  if (printable)
    out += bytes;
  else
    out += escapeControls(latin1ToUtf8(bytes));
}

void formatStart(std::string& out, std::string_view peer, std::string_view time) {
  out.assign(peer).append(" - - [").append(time).append("] ");
}

}  // namespace

void formatAccessLine(std::string& out, std::string_view peer, std::string_view time, std::string_view requestLine,
                      int code) {
  formatStart(out, peer, time);
  out += '"';
  appendForConsole(out, requestLine);
  out += "\" ";
  appendCode(out, code);
  out += " -";
}

void formatRefusalLine(std::string& out, std::string_view peer, std::string_view time, int code,
                       std::string_view why) {
  formatStart(out, peer, time);
  out += "refused with ";
  appendCode(out, code);
  out += ": ";
  appendForConsole(out, why);
}

}  // namespace net
