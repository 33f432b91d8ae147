/*
 * Compares whole console lines, one for a request and one for a refusal, with fixed address, time
 * and code, so that a change in spacing, quoting or escaping shows.
 */
#include "net/http/AccessLog.h"

#include <gtest/gtest.h>

namespace {

TEST(AccessLog, AccessLineQuotesTheRequestLineSafeForTheConsole) {
  const struct {
    const char* requestLine;
    int code;
    const char* line;
  } cases[] = {
      {"GET /abc?x=1&y=%20 HTTP/1.1", 200, "10.0.0.1 - - [15/Dec/2026 09:45:27] \"GET /abc?x=1&y=%20 HTTP/1.1\" 200 -"},
      {"", 400, "10.0.0.1 - - [15/Dec/2026 09:45:27] \"\" 400 -"},
      // A raw byte reads as ISO-8859-1; controls, C1 ones too, show escaped.
      {"GET /\xE4\x1b[2J\x9b HTTP/1.0", 501,
       "10.0.0.1 - - [15/Dec/2026 09:45:27] \"GET /\xC3\xA4\\x1b[2J\\x9b HTTP/1.0\" 501 -"},
      {"GET /a\x7F\x7F?b HTTP/1.0", 200, "10.0.0.1 - - [15/Dec/2026 09:45:27] \"GET /a\\x7f\\x7f?b HTTP/1.0\" 200 -"},
  };
  // One string serves all rows and starts with stale text: the formatter has to replace what it
  // finds, since appending would fail at the first row.
  std::string out = "left over from the last line";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requestLine);
    net::formatAccessLine(out, "10.0.0.1", "15/Dec/2026 09:45:27", c.requestLine, c.code);
    EXPECT_EQ(out, c.line);
  }
}

TEST(AccessLog, RefusalLineSaysWhySafeForTheConsole) {
  std::string out;
  // The bell byte comes out as four visible characters, while the quotes inside the reason stay as
  // they are.
  net::formatRefusalLine(out, "192.0.2.7", "01/Jan/2040 00:00:00", 505, "HTTP version \"HTTP/2.0\x07\" not supported");
  EXPECT_EQ(out, "192.0.2.7 - - [01/Jan/2040 00:00:00] refused with 505: HTTP version \"HTTP/2.0\\x07\" not supported");
}

}  // namespace
