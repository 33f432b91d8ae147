/*
 * Feeds canned request bytes to the handler through serveRequest and checks the response together
 * with what was written to the two console streams. Requests are given as a list of chunks, so a
 * test can decide where one receive ends and the next begins, or as a MemoryStream that can be
 * told to fail. The last test leaves the handler aside and checks the date formatting used in
 * headers and logs.
 */
#include "net/HttpRequestHandler.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/ServeRequest.h"

using testing_support::bodyOf;
using testing_support::MemoryStream;
using testing_support::serveRequest;

namespace {

TEST(HttpRequestHandler, RefusalsAreLoggedAndAnsweredWithAPage) {
  // One oversized text serves two rows: as the target it makes the request line too long (414), as
  // a header value it gives 431. Only the 431 row logs its request line; the 414 row logs an empty
  // one.
  const std::string longTarget(70000, 'a');
  const struct {
    const char* label;
    std::string request;
    const char* statusLine;
    const char* logged;  // the request line as the access log shows it
  } cases[] = {
      {"HEAD", "HEAD / HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented", "\"HEAD / HTTP/1.0\" 501 -"},
      {"PUT", "PUT /x HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Not Implemented", "\"PUT /x HTTP/1.1\" 501 -"},
      {"lower-case get", "get / HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented", "\"get / HTTP/1.0\" 501 -"},
      {"bad line", "HELLO\r\n\r\n", "HTTP/1.0 400 Bad Request", "\"HELLO\" 400 -"},
      {"bad version", "GET / HTTQ/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request", "\"GET / HTTQ/1.0\" 400 -"},
      {"simple POST", "POST /x\r\n", "HTTP/1.0 400 Bad Request", "\"POST /x\" 400 -"},
      {"simple HEAD", "HEAD\tz\r\n", "HTTP/1.0 400 Bad Request", "\"HEAD\\x09z\" 400 -"},
      {"version 2", "GET / HTTP/2.0\r\n\r\n", "HTTP/1.0 505 HTTP Version Not Supported", "\"GET / HTTP/2.0\" 505 -"},
      {"long request line", "GET /" + longTarget + " HTTP/1.0\r\n\r\n", "HTTP/1.0 414 URI Too Long", "\"\" 414 -"},
      {"long header", "GET / HTTP/1.0\r\nX: " + longTarget + "\r\n\r\n",
       "HTTP/1.0 431 Request Header Fields Too Large", "\"GET / HTTP/1.0\" 431 -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto served = serveRequest({c.request});
    // Compares everything before the first line end. With no line end in the response, find gives
    // npos and the whole response is compared.
    EXPECT_EQ(served.response.substr(0, served.response.find("\r\n")), c.statusLine);
    std::string page = bodyOf(served.response);
    // rfind with position 0 tests for a prefix. It matches two rows, the full HEAD request and the
    // simple one with a tab.
    if (c.request.rfind("HEAD", 0) == 0) {
      EXPECT_EQ(page, "");  // a HEAD response has no body, also when refused
    } else {
      EXPECT_NE(page.find("<h1>"), std::string::npos);
      // The line ends on both sides make the number match in full, so a length of 120 can't pass
      // for 12.
      EXPECT_NE(served.response.find("\r\nContent-Length: " + std::to_string(page.size()) + "\r\n"),
                std::string::npos);
    }
    // Two log lines: why, then the usual access-log line.
    std::regex log(
        "192\\.0\\.2\\.7 - - \\[[^\\]]+\\] refused with \\d{3}: [^\n]+\n"
        "192\\.0\\.2\\.7 - - \\[[^\\]]+\\] [^\n]+\n");
    // regex_match has to cover the whole text, so a missing or third log line fails.
    EXPECT_TRUE(std::regex_match(served.err, log)) << served.err;
    EXPECT_NE(served.err.find(c.logged), std::string::npos) << served.err;
    EXPECT_EQ(served.out, "");
  }
}

TEST(HttpRequestHandler, QuotedPeerTextIsEscapedInPageAndLog) {
  // The odd bytes stand where the method belongs. The line is otherwise well formed, so it is
  // refused with 501 and not 400.
  auto served = serveRequest({"<script>\x1b[2J\x9b / HTTP/1.0\r\n\r\n"});
  std::string page = bodyOf(served.response);
  EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
  EXPECT_NE(page.find("&lt;script&gt;"), std::string::npos) << page;
  EXPECT_EQ(served.err.find('\x1b'), std::string::npos) << served.err;
  // Read as Latin-1, byte 9B is U+009B, which is C2 9B in UTF-8; that pair must not reach the
  // console.
  EXPECT_EQ(served.err.find("\xC2\x9B"), std::string::npos) << served.err;
  // Markup stays as it is in the log, where only control characters are escaped.
  EXPECT_NE(served.err.find("\"<script>\\x1b[2J\\x9b / HTTP/1.0\" 501 -"), std::string::npos) << served.err;
}

TEST(HttpRequestHandler, ConnectionWithoutRequestGetsNothing) {
  for (const char* request : {"", "\r\n", "\n"}) {
    auto served = serveRequest({request});
    EXPECT_EQ(served.response, "") << request;
    EXPECT_EQ(served.err, "") << request;
  }
}

TEST(HttpRequestHandler, HeadArrivingByteByByte) {
  std::deque<std::string> bytes;
  // One chunk per byte splits each line end and the closing blank line across receives.
  for (char c : std::string("GET /slow?x HTTP/1.0\r\nA: b\r\n\r\n")) bytes.emplace_back(1, c);
  auto served = serveRequest(bytes);
  EXPECT_EQ(bodyOf(served.response), "Your Path: /slow\r\nYour Data: x\r\n");
}

TEST(HttpRequestHandler, ResetWhileReadingHeadEscapesToTheServerLayer) {
  MemoryStream stream({"GET / HT"});
  // The only chunk is an unfinished head, so the handler must receive a second time, and that call
  // fails.
  stream.failReceiveAt = 2;
  EXPECT_THROW(serveRequest(stream), net::NetError);
}

TEST(HttpRequestHandler, DateFormats) {
  EXPECT_EQ(net::httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(net::httpDate(1797327611), "Tue, 15 Dec 2026 09:40:11 GMT");
  // Only the shape of the log time is checked, not its value.
  std::regex logTime("\\d\\d/[A-Z][a-z]{2}/\\d{4} \\d\\d:\\d\\d:\\d\\d");
  EXPECT_TRUE(std::regex_match(net::logTime(1797327611), logTime));
}

}  // namespace
