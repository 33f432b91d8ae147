/*
 * Feeds literal bytes to the request head parser and checks its verdict: complete, more bytes
 * needed, no request at all, or refused with a status code. A table covers the grammar and the
 * framing rules, and further tests cover header lookup, the size limits, what is kept of an
 * overlong request line, and input cut at every offset. The parsed head holds views into the
 * input, so a test that reads its text keeps that input alive in a named string. Content-Length
 * values are parsed by a separate function with its own table.
 */
#include "net/http/HttpRequestParser.h"

#include <gtest/gtest.h>

#include <string>

using net::parseContentLength;
using net::parseRequestHead;
using net::ParseStatus;
using net::RequestHead;
using net::RequestLimits;

namespace {

// One input and the verdict expected for it. Fields that do not apply to the status hold 0 or an
// empty string and are not compared.
struct Case {
  const char* label;
  std::string in;
  // True when nothing more will come. An unfinished line or head then counts as ended: "GET /
  // HTTP/1.0" with no line end is complete with it and incomplete without.
  bool endOfInput;
  ParseStatus status;
  int code;             // with Refused
  const char* method;   // with Complete
  const char* target;
  const char* version;
  // Bytes the head takes, with its closing empty line, so a body starts at this offset. In the
  // "bare LF" row 16 + 1 + 17 + 1 + 1 = 36, which leaves "hi" unread.
  std::size_t used;     // with Complete
};

// Has to stand before kCases, which copies it and takes its size while being initialized: within
// one source file such objects are set up in order of definition.
const std::string kGet = "GET /a?b HTTP/1.1\r\nHost: x\r\n\r\n";

// Many rows differ from a neighbour in one detail, which shows where the line is drawn: equal
// lengths may repeat, differing ones are refused; a transfer coding passes alone but not beside a
// length. A version with too many digits is still well formed, so it gets 505, not 400.
const Case kCases[] = {
    {"CRLF head", kGet + "body", false, ParseStatus::Complete, 0, "GET", "/a?b", "HTTP/1.1", kGet.size()},
    {"bare LF", "POST /p HTTP/1.0\nContent-Length: 2\n\nhi", false, ParseStatus::Complete, 0, "POST", "/p", "HTTP/1.0", 36},
    {"blank runs", "GET\t /x  HTTP/1.0 \r\n\r\n", false, ParseStatus::Complete, 0, "GET", "/x", "HTTP/1.0", 22},
    {"simple request", "GET /only\r\nignored", false, ParseStatus::Complete, 0, "GET", "/only", "", 11},
    {"head ended by end of input", "GET / HTTP/1.0\r\nA: b", true, ParseStatus::Complete, 0, "GET", "/", "HTTP/1.0", 20},
    {"line ended by end of input", "GET / HTTP/1.0", true, ParseStatus::Complete, 0, "GET", "/", "HTTP/1.0", 14},
    {"latin-1 target kept", "GET /\xE4\x80 HTTP/1.0\r\n\r\n", false, ParseStatus::Complete, 0, "GET", "/\xE4\x80", "HTTP/1.0", 20},
    {"any method word", "get / HTTP/1.0\r\n\r\n", false, ParseStatus::Complete, 0, "get", "/", "HTTP/1.0", 18},
    {"old minor version", "GET / HTTP/1.9\r\n\r\n", false, ParseStatus::Complete, 0, "GET", "/", "HTTP/1.9", 18},
    {"waits for head end", "GET / HTTP/1.0\r\nA: b\r\n", false, ParseStatus::Incomplete, 0, "", "", "", 0},
    {"waits for line end", "GET / HTTP/1.0\r", false, ParseStatus::Incomplete, 0, "", "", "", 0},
    {"closed before anything", "", true, ParseStatus::NoRequest, 0, "", "", "", 0},
    {"empty first line", "\r\nGET / HTTP/1.0\r\n\r\n", false, ParseStatus::NoRequest, 0, "", "", "", 0},
    {"one word", "GET\r\n\r\n", false, ParseStatus::Refused, 400, "", "", "", 0},
    {"four words", "GET / x HTTP/1.0\r\n\r\n", false, ParseStatus::Refused, 400, "", "", "", 0},
    {"blank line of spaces", "   \r\n\r\n", false, ParseStatus::Refused, 400, "", "", "", 0},
    {"simple request not GET", "POST /x\r\n", false, ParseStatus::Refused, 400, "", "", "", 0},
    {"version not HTTP", "GET / FTP/1.0\r\n\r\n", false, ParseStatus::Refused, 400, "", "", "", 0},
    {"version lower case", "GET / http/1.0\r\n\r\n", false, ParseStatus::Refused, 400, "", "", "", 0},
    {"version without minor", "GET / HTTP/1\r\n\r\n", false, ParseStatus::Refused, 400, "", "", "", 0},
    {"version empty minor", "GET / HTTP/1.\r\n\r\n", false, ParseStatus::Refused, 400, "", "", "", 0},
    {"version without major", "GET / HTTP/.1\r\n\r\n", false, ParseStatus::Refused, 400, "", "", "", 0},
    {"version two dots", "GET / HTTP/1.1.1\r\n\r\n", false, ParseStatus::Refused, 400, "", "", "", 0},
    {"version sign", "GET / HTTP/+1.1\r\n\r\n", false, ParseStatus::Refused, 400, "", "", "", 0},
    {"version 2.0", "GET / HTTP/2.0\r\n\r\n", false, ParseStatus::Refused, 505, "", "", "", 0},
    {"huge version", "GET / HTTP/99999999999999999999.0\r\n\r\n", false, ParseStatus::Refused, 505, "", "", "", 0},
    // Framing a proxy could read another way than we do.
    {"lengths differ", "POST / HTTP/1.0\r\nContent-Length: 3\r\ncontent-length: 10\r\n\r\nabc", false,
     ParseStatus::Refused, 400, "", "", "", 0},
    {"lengths differ in one field", "POST / HTTP/1.0\r\nContent-Length: 3, 10\r\n\r\nabc", false,
     ParseStatus::Refused, 400, "", "", "", 0},
    {"lengths differ on a GET", "GET / HTTP/1.0\r\nContent-Length: 0\r\nContent-Length: 1\r\n\r\n", false,
     ParseStatus::Refused, 400, "", "", "", 0},
    {"lengths differ, head ended by end of input", "POST / HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 2", true,
     ParseStatus::Refused, 400, "", "", "", 0},
    {"same length repeated", "POST /r HTTP/1.0\r\nContent-Length: 3\r\nContent-Length:3\r\n\r\nabc", false,
     ParseStatus::Complete, 0, "POST", "/r", "HTTP/1.0", 57},
    {"same length listed", "POST /l HTTP/1.0\r\nContent-Length: 3 ,3\r\n\r\nabc", false, ParseStatus::Complete, 0,
     "POST", "/l", "HTTP/1.0", 42},
    {"transfer coding with length", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
     false, ParseStatus::Refused, 400, "", "", "", 0},
    {"length with transfer coding", "POST / HTTP/1.1\r\ncontent-length: 3\r\ntransfer-encoding: gzip\r\n\r\n",
     false, ParseStatus::Refused, 400, "", "", "", 0},
    {"transfer coding alone", "POST /t HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false, ParseStatus::Complete,
     0, "POST", "/t", "HTTP/1.1", 48},
    {"blank before colon", "POST / HTTP/1.0\r\nContent-Length : 3\r\n\r\nabc", false, ParseStatus::Refused, 400,
     "", "", "", 0},
    {"tab before colon", "GET / HTTP/1.0\r\nX-Any\t: v\r\n\r\n", false, ParseStatus::Refused, 400, "", "", "", 0},
    {"blank after colon", "GET /b HTTP/1.0\r\nX-Any: \tv\r\n\r\n", false, ParseStatus::Complete, 0, "GET", "/b",
     "HTTP/1.0", 30},
};

TEST(HttpRequestParser, CaseTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    RequestHead head;
    auto r = parseRequestHead(c.in, c.endOfInput, RequestLimits{}, head);
    // Stops the whole test at the first wrong status, because the checks below read fields that
    // only have meaning under the expected one.
    ASSERT_EQ(r.status, c.status);
    if (c.status == ParseStatus::Refused) {
      EXPECT_EQ(r.code, c.code);
      EXPECT_FALSE(r.reason.empty());
    }
    if (c.status == ParseStatus::Complete) {
      EXPECT_EQ(head.method, c.method);
      EXPECT_EQ(head.target, c.target);
      EXPECT_EQ(head.version, c.version);
      EXPECT_EQ(r.used, c.used);
    }
  }
}

// The input holds Host twice in different case, and the first one wins. Blanks around a value are
// dropped but the one inside "a b" stays, and a line without a colon is passed over rather than
// refused.
TEST(HttpRequestParser, HeadersFirstOccurrenceAnyCase) {
  std::string in =
      "POST / HTTP/1.0\r\nhost:  a b \r\nno colon here\r\nCONTENT-length:\t5\r\nHOST: c\r\n\r\n";
  RequestHead head;
  ASSERT_EQ(parseRequestHead(in, false, {}, head).status, ParseStatus::Complete);
  EXPECT_EQ(head.requestLine, "POST / HTTP/1.0");
  EXPECT_EQ(head.header("Host").value_or("?"), "a b");
  EXPECT_EQ(head.header("Content-Length").value_or("?"), "5");
  EXPECT_FALSE(head.header("Accept").has_value());
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(HttpRequestParser, LimitsExactlyAtAndOnePast) {
  RequestLimits limits;  // the defaults the server runs with
  RequestHead head;
  // The README's bounds: lines of 65,536 bytes, 100 headers.
  const std::size_t max = 65536, maxHeaders = 100;
  // The fixed parts, "GET /" with 5 bytes and " HTTP/1.0" with 9, make up the 14 taken off, so the
  // result is exactly size bytes long. A size below 14 would wrap around.
  auto requestLine = [](std::size_t size) { return "GET /" + repeat('a', size - 14) + " HTTP/1.0"; };
  ASSERT_EQ(requestLine(max).size(), max);

  // The limit counts the line without its CRLF: 65,536 bytes and then a line end still pass.
  EXPECT_EQ(parseRequestHead(requestLine(max) + "\r\n\r\n", false, limits, head).status, ParseStatus::Complete);
  auto longLine = parseRequestHead(requestLine(max + 1) + "\r\n\r\n", false, limits, head);
  EXPECT_EQ(longLine.code, 414);
  // Refused as soon as the unfinished line is too long, without waiting for its end.
  EXPECT_EQ(parseRequestHead(requestLine(max + 1), false, limits, head).code, 414);
  // A CR that may be the start of the line end does not count.
  EXPECT_EQ(parseRequestHead(requestLine(max) + "\r", false, limits, head).status, ParseStatus::Incomplete);

  // Here "X: " accounts for the 3 bytes, so name, colon and blank count towards the limit as well
  // as the value.
  auto headerLine = [](std::size_t size) { return "X: " + repeat('v', size - 3); };
  const std::string start = "GET / HTTP/1.0\r\n";
  EXPECT_EQ(parseRequestHead(start + headerLine(max) + "\r\n\r\n", false, limits, head).status, ParseStatus::Complete);
  EXPECT_EQ(parseRequestHead(start + headerLine(max + 1) + "\r\n\r\n", false, limits, head).code, 431);

  std::string headers;
  for (std::size_t i = 0; i < maxHeaders; ++i) headers += "H: v\r\n";
  EXPECT_EQ(parseRequestHead(start + headers + "\r\n", false, limits, head).status, ParseStatus::Complete);
  // Repeated names are kept and counted one by one. Only the count may be read here, as the input
  // was a temporary and the views into it have ended with it.
  EXPECT_EQ(head.headers.size(), maxHeaders);
  EXPECT_EQ(parseRequestHead(start + headers + "H: v\r\n\r\n", false, limits, head).code, 431);
}

// The refused line is kept for the access log by its start: cut at loggedLineBytes, or at
// the line limit when that is lower, so the same bytes whether or not the line has ended.
// Nothing else of the line is read.
TEST(HttpRequestParser, TooLongRequestLineKeepsItsStartForTheLog) {
  RequestLimits small;
  // "GET /" and the eleven letters a to k fill these 16 bytes, so the l is cut off in both rows
  // that use this limit.
  small.maxLineBytes = 16;  // below the logged bound
  const std::string longLine = "GET /" + repeat('a', 70000) + " HTTP/1.0";
  // 5 bytes of "GET /", the escape byte and 1,017 b's make 1,023, so the cut at 1,024 falls
  // between the two control bytes: 01 is kept, 02 is not.
  const std::string controls = "GET /\x1b" + repeat('b', 1017) + "\x01\x02" + repeat('c', 70000);
  const struct {
    const char* label;
    std::string in;
    RequestLimits limits;
    std::string kept;
  } cases[] = {
      {"ended line", longLine + "\r\n\r\n", {}, longLine.substr(0, 1024)},
      {"unfinished line", longLine.substr(0, 65537), {}, longLine.substr(0, 1024)},
      {"control bytes kept raw", controls + "\r\n", {}, "GET /\x1b" + repeat('b', 1017) + "\x01"},
      {"limit below the bound", "GET /abcdefghijkl HTTP/1.0\r\n\r\n", small, "GET /abcdefghijk"},
      {"limit below the bound, line one past so far", "GET /abcdefghijkl", small, "GET /abcdefghijk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RequestHead head;
    // A head may be used again after an earlier request, so a refusal has to clear the old method
    // and not just leave it unset.
    head.method = "stale";
    auto r = parseRequestHead(c.in, false, c.limits, head);
    ASSERT_EQ(r.status, ParseStatus::Refused);
    EXPECT_EQ(r.code, 414);
    EXPECT_EQ(head.requestLine, c.kept);
    EXPECT_EQ(head.method, "");
    EXPECT_EQ(head.target, "");
    EXPECT_EQ(head.version, "");
  }
}

// Whatever the chunking, a prefix of a request never parses to anything but "need more",
// and the whole request parses the same as when it came at once.
TEST(HttpRequestParser, SplitAtEveryOffset) {
  // The three differ in how they end: CRLF lines, bare LF lines with an empty header value and a
  // body behind, and a simple request that is over after its first line.
  const std::string requests[] = {
      kGet,
      "POST /form?x=1 HTTP/1.0\nContent-Length: 5\nX:\n\nhello",
      "GET /simple\r\n",
  };
  for (const std::string& whole : requests) {
    RequestHead full;
    auto expected = parseRequestHead(whole, false, {}, full);
    ASSERT_EQ(expected.status, ParseStatus::Complete) << whole;
    // Stops one byte short of the head's end, not of the whole text, since body bytes have no say
    // in completeness. Cut 0 is empty input, which is incomplete here only because the end of
    // input is not signalled.
    for (std::size_t cut = 0; cut < expected.used; ++cut) {
      RequestHead head;
      auto partial = parseRequestHead(std::string_view(whole).substr(0, cut), false, {}, head);
      EXPECT_EQ(partial.status, ParseStatus::Incomplete) << "cut at " << cut << " of " << whole;
    }
    std::string copy = whole;  // views must point into the buffer they were parsed from
    RequestHead again;
    auto r = parseRequestHead(copy, false, {}, again);
    EXPECT_EQ(r.used, expected.used);
    // Compares text, not addresses: full still points into whole and again into copy, and both are
    // alive.
    EXPECT_EQ(again.requestLine, full.requestLine);
    EXPECT_EQ(again.headers.size(), full.headers.size());
  }
}

// Blanks around a number and a sign before it are accepted, so "-1" comes back as -1 and callers
// have to expect negative values. A number too large for 64 bits gives INT64_MAX instead of no
// value. In a list each item has to be spelled the same: "3,3 , 3" gives 3, but "03, 3" gives
// nothing although both mean three, and so does the empty item after the comma in "3,".
TEST(HttpRequestParser, ContentLength) {
  const struct {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"5", 5},
      {" \t12 ", 12},
      {"0", 0},
      {"+7", 7},
      {"-1", -1},
      {"99999999999999999999999", INT64_MAX},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"-", std::nullopt},
      {"5a", std::nullopt},
      {"0x10", std::nullopt},
      {"1 2", std::nullopt},
      {"1.0", std::nullopt},
      {"3, 3", 3},
      {"3,3 , 3", 3},
      {"3, 10", std::nullopt},
      {"3,", std::nullopt},
      {"03, 3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseContentLength(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
