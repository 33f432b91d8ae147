#include "http_echo/MyRequestHandler.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/ServeRequest.h"

using testing_support::bodyOf;
using testing_support::kPeerGone;
using testing_support::kPeerReset;
using testing_support::MemoryStream;
using testing_support::peerErrorText;
using testing_support::serveRequest;

namespace {

TEST(MyRequestHandler, EchoesPathAndData) {
  const struct {
    const char* label;
    std::deque<std::string> request;
    std::string body;
  } cases[] = {
      {"query kept as sent", {"GET /abc?x=1&y=%20 HTTP/1.0\r\n\r\n"}, "Your Path: /abc\r\nYour Data: x=1&y=%20\r\n"},
      {"no query", {"GET / HTTP/1.0\r\n\r\n"}, "Your Path: /\r\nYour Data: \r\n"},
      {"last question mark", {"GET /a?b?c HTTP/1.0\r\n\r\n"}, "Your Path: /a?b\r\nYour Data: c\r\n"},
      {"empty query", {"GET /a? HTTP/1.0\r\n\r\n"}, "Your Path: /a\r\nYour Data: \r\n"},
      {"latin-1 byte", {"GET /\xE4 HTTP/1.0\r\n\r\n"}, "Your Path: /\xC3\xA4\r\nYour Data: \r\n"},
      {"GET body not read", {"GET /g HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc"}, "Your Path: /g\r\nYour Data: \r\n"},
      {"POST body, query dropped",
       {"POST /form?x=1 HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello"},
       "Your Path: /form\r\nYour Data: hello\r\n"},
      {"POST empty", {"POST /e HTTP/1.0\r\nContent-Length: 0\r\n\r\n"}, "Your Path: /e\r\nYour Data: \r\n"},
      {"POST chinese",
       {"POST /c HTTP/1.1\r\ncontent-length: 6\r\n\r\n", "\xE4\xBD\xA0", "\xE5\xA5\xBD"},
       "Your Path: /c\r\nYour Data: \xE4\xBD\xA0\xE5\xA5\xBD\r\n"},
      {"POST length listed twice", {"POST /t HTTP/1.0\r\nContent-Length: 3, 3\r\n\r\nabc"},
       "Your Path: /t\r\nYour Data: abc\r\n"},
      {"POST reads only Content-Length bytes",
       {"POST /n HTTP/1.0\r\nContent-Length: 2\r\n\r\nabcdef"},
       "Your Path: /n\r\nYour Data: ab\r\n"},
      {"POST short body at end of input",
       {"POST /s HTTP/1.0\r\nContent-Length: 100\r\n\r\nab", "c"},
       "Your Path: /s\r\nYour Data: abc\r\n"},
      {"POST negative length reads to the end",
       {"POST /m HTTP/1.0\r\nContent-Length: -1\r\n\r\nxy", "z"},
       "Your Path: /m\r\nYour Data: xyz\r\n"},
      {"POST huge length reads what comes",
       {"POST /h HTTP/1.0\r\nContent-Length: 99999999999999999999\r\n\r\nq"},
       "Your Path: /h\r\nYour Data: q\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto served = serveRequest(c.request);
    EXPECT_EQ(bodyOf(served.response), c.body);
    EXPECT_EQ(served.out, "");
  }
}

TEST(MyRequestHandler, ResponseHeadIsExactAndLeavesInOneSend) {
  auto served = serveRequest({"GET /status?id=7 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"});
  std::regex head(
      "HTTP/1\\.0 200 OK\r\n"
      "Server: echo-server/\\d+\\.\\d+\\.\\d+\r\n"
      "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n"
      "Content-type: text/html; charset=UTF-8\r\n"
      "Content-Length: 37\r\n"
      "Content-Security-Policy: sandbox\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "\r\n"
      "Your Path: /status\r\nYour Data: id=7\r\n");
  EXPECT_TRUE(std::regex_match(served.response, head)) << served.response;
  // The build's version, as the packages carry it.
  EXPECT_NE(served.response.find("\r\nServer: echo-server/" ECHO_VERSION "\r\n"), std::string::npos);
  EXPECT_EQ(served.sends, 1);
  std::regex log("192\\.0\\.2\\.7 - - \\[\\d\\d/[A-Z][a-z]{2}/\\d{4} \\d\\d:\\d\\d:\\d\\d\\] "
                 "\"GET /status\\?id=7 HTTP/1\\.1\" 200 -\n");
  EXPECT_TRUE(std::regex_match(served.err, log)) << served.err;
}

TEST(MyRequestHandler, PostBodyLeavesWithTheHeadInOneGatheredSend) {
  const std::string body(100000, 'z');  // larger than one receive
  MemoryStream stream({"POST /big HTTP/1.0\r\nContent-Length: 100000\r\n\r\n" + body.substr(0, 10), body.substr(10)});
  auto served = serveRequest(stream);
  EXPECT_EQ(bodyOf(served.response), "Your Path: /big\r\nYour Data: " + body + "\r\n");
  EXPECT_NE(served.response.find("\r\nContent-Length: 100030\r\n"), std::string::npos);
  EXPECT_EQ(served.sends, 1);
  EXPECT_EQ(stream.gatheredSends, 1);  // head, text and body as pieces: the body is not joined to them
}

TEST(MyRequestHandler, ContentLengthCountsBytes) {
  auto served = serveRequest({"POST /c HTTP/1.0\r\nContent-Length: 6\r\n\r\n\xE4\xBD\xA0\xE5\xA5\xBD"});
  EXPECT_NE(served.response.find("\r\nContent-Length: 34\r\n"), std::string::npos) << served.response;
}

TEST(MyRequestHandler, SimpleRequestGetsBodyAlone) {
  auto served = serveRequest({"GET /a?b\r\n"});
  EXPECT_EQ(served.response, "Your Path: /a\r\nYour Data: b\r\n");
  EXPECT_NE(served.err.find("\"GET /a?b\" 200 -"), std::string::npos) << served.err;
}

TEST(MyRequestHandler, FailedPostSendsNothingAndReportsOnStdout) {
  const struct {
    const char* label;
    std::string request;
    const char* report;
  } cases[] = {
      {"no Content-Length", "POST / HTTP/1.0\r\n\r\nabc", "POST without Content-Length\n"},
      {"not an integer", "POST / HTTP/1.0\r\nContent-Length: 5x\r\n\r\nabc",
       "Content-Length is not an integer: \"5x\"\n"},
      {"control bytes quoted safely", "POST / HTTP/1.0\r\nContent-Length: \x1b]0;x\x07\r\n\r\n",
       "Content-Length is not an integer: \"\\x1b]0;x\\x07\"\n"},
      {"not UTF-8", "POST / HTTP/1.0\r\nContent-Length: 4\r\n\r\nab\xFF" "c",
       "POST body is not valid UTF-8 (at byte 2)\n"},
      {"transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "POST body in transfer coding \"chunked\" not read: it needs a Content-Length\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto served = serveRequest({c.request});
    EXPECT_EQ(served.response, "");
    EXPECT_EQ(served.out, c.report);
    EXPECT_EQ(served.err, "");  // no response, so no access-log line
  }
}

TEST(MyRequestHandler, PeerGoneWhileAnsweringIsReportedOnStdout) {
  MemoryStream stream({"GET / HTTP/1.0\r\n\r\n"});
  stream.failSendAt = 1;
  auto served = serveRequest(stream);
  EXPECT_EQ(served.out, "send: " + peerErrorText(kPeerGone) + "\n");
}

TEST(MyRequestHandler, PeerGoneWhileSendingBodyIsReportedOnStdout) {
  MemoryStream stream({"POST / HTTP/1.0\r\nContent-Length: 9\r\n\r\nab"});
  stream.failReceiveAt = 2;
  auto served = serveRequest(stream);
  EXPECT_EQ(served.response, "");
  EXPECT_EQ(served.out, "recv: " + peerErrorText(kPeerReset) + "\n");
}

}  // namespace
