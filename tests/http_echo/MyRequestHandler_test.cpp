/*
 * Drives the HTTP echo handler over in-memory streams and compares what the peer receives and what
 * lands on stdout and stderr with exact expectations. Most tests give a request as a list of
 * chunks to serveRequest and read the response, the two console texts and the send counters from
 * its result. Three outcomes are told apart: an echoed request is answered and logged on stderr,
 * an oversized body gets a 413 with its reason on stderr, and a request that can't be served
 * leaves a report on stdout. Limits and failure points must be set before serving starts. The
 * default-limit test swaps in a stream that makes up its body as it is read, and runs the handler
 * itself.
 */
#include "http_echo/MyRequestHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string_view>

#include "net/http/RequestBody.h"
#include "support/RandomBytes.h"
#include "support/ServeRequest.h"

using testing_support::bodyOf;
using testing_support::CaptureConsole;
using testing_support::kPeerGone;
using testing_support::kPeerReset;
using testing_support::MemoryStream;
using testing_support::peerErrorText;
using testing_support::serveRequest;

namespace {

// The path ends at the last question mark, so /a?b?c gives path /a?b and data c. For a POST the
// body takes the place of the query. The target byte E4 is read as Latin-1 and leaves as the UTF-8
// pair C3 A4, while body bytes are echoed unchanged. A declared length longer than the input
// yields what came, and a negative length reads to the end of input.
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto served = serveRequest(c.request);
    EXPECT_EQ(bodyOf(served.response), c.body);
    // Failed requests are reported on stdout, so a served one must leave it empty.
    EXPECT_EQ(served.out, "");
  }
}

// A request for HTTP/1.1 with keep-alive is still answered as HTTP/1.0, with no Connection header.
// The length of 37 is 20 bytes for the path line (11 + 7 + 2) plus 17 for the data line (11 + 4 +
// 2).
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
  // regex_match must cover the whole response, so a header added, dropped or moved fails here.
  EXPECT_TRUE(std::regex_match(served.response, head)) << served.response;
  // The build's version, as the packages carry it.
  EXPECT_NE(served.response.find("\r\nServer: echo-server/" ECHO_VERSION "\r\n"), std::string::npos);
  EXPECT_EQ(served.sends, 1);
  EXPECT_EQ(served.lastSends, 1);  // the end of the connection may leave with it
  std::regex log("192\\.0\\.2\\.7 - - \\[\\d\\d/[A-Z][a-z]{2}/\\d{4} \\d\\d:\\d\\d:\\d\\d\\] "
                 "\"GET /status\\?id=7 HTTP/1\\.1\" 200 -\n");
  // Again a match of the whole text: one extra line on stderr would fail the test.
  EXPECT_TRUE(std::regex_match(served.err, log)) << served.err;
}

TEST(MyRequestHandler, PostBodyLeavesWithTheHeadInOneGatheredSend) {
  const std::string body = testing_support::randomLetters(100000, 1);  // past a receive and a block
  MemoryStream stream({"POST /big HTTP/1.0\r\nContent-Length: 100000\r\n\r\n" + body.substr(0, 10), body.substr(10)});
  auto served = serveRequest(stream);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 100 KB strings on a mismatch.
  EXPECT_TRUE(bodyOf(served.response) == "Your Path: /big\r\nYour Data: " + body + "\r\n");
  // 100030 is the 17-byte path line, the 11 bytes of "Your Data: ", the 100000 body bytes and the
  // final CRLF.
  EXPECT_NE(served.response.find("\r\nContent-Length: 100030\r\n"), std::string::npos);
  EXPECT_EQ(served.sends, 1);
  EXPECT_EQ(served.lastSends, 1);
  EXPECT_EQ(stream.gatheredSends, 1);  // head, text and body as pieces: the body is not joined to them
}

// The body is kept in blocks that fill as receives come: a character cut by a block's end is
// echoed whole, and a fault in one is named by its offset in the body.
TEST(MyRequestHandler, Utf8AcrossTheBodysBlocksIsCheckedAsOneText) {
  // The reports below spell out offsets that take this edge to be 65536, so a change of kMinBlock
  // means changing them too.
  const std::size_t edge = net::RequestBody::kMinBlock;  // the first block's end
  // A fault is named by where its sequence starts, not by the byte that breaks it: the bad third
  // byte sits at 65537, but the report says 65535. In the last case C3 A4 fills bytes 65534 and
  // 65535, so the stray 80 is itself the fault, at 65536. The literal before "A" is split because
  // A is a hex digit and would otherwise join the \xBD escape.
  const struct {
    const char* label;
    std::size_t at;  ///< where the sequence starts
    std::string sequence;
    const char* report;  ///< empty: echoed
  } cases[] = {
      {"three bytes cut after one", edge - 1, "\xE4\xBD\xA0", ""},
      {"four bytes cut after three", edge - 3, "\xF0\x9F\x98\x80", ""},
      {"cut after one, bad third byte", edge - 1, "\xE4\xBD" "A", "POST body is not valid UTF-8 (at byte 65535)\n"},
      {"cut after two, surrogate", edge - 2, "\xED\xA0\x80", "POST body is not valid UTF-8 (at byte 65534)\n"},
      {"whole before the edge, lone continuation after", edge - 2, "\xC3\xA4\x80",
       "POST body is not valid UTF-8 (at byte 65536)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string body = std::string(c.at, 'a') + c.sequence + std::string(5000, 'b');
    std::deque<std::string> chunks = {"POST /u HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"};
    // Four chunks of 16 KiB end exactly at 65536, so the sequences that straddle the block's edge
    // are cut between chunks as well.
    for (std::size_t at = 0; at < body.size(); at += 16 * 1024) chunks.push_back(body.substr(at, 16 * 1024));
    auto served = serveRequest(chunks);
    EXPECT_EQ(served.out, c.report);
    if (*c.report == '\0') {
      EXPECT_TRUE(bodyOf(served.response) == "Your Path: /u\r\nYour Data: " + body + "\r\n");
    } else {
      EXPECT_EQ(served.response, "");
    }
  }
}

// The two characters take six bytes: 15 for the path line plus 11 + 6 + 2 for the data line make
// 34. Counting characters would give 30.
TEST(MyRequestHandler, ContentLengthCountsBytes) {
  auto served = serveRequest({"POST /c HTTP/1.0\r\nContent-Length: 6\r\n\r\n\xE4\xBD\xA0\xE5\xA5\xBD"});
  EXPECT_NE(served.response.find("\r\nContent-Length: 34\r\n"), std::string::npos) << served.response;
}

// A request line without a version gets neither status line nor headers, and the log quotes it
// without a version too.
TEST(MyRequestHandler, SimpleRequestGetsBodyAlone) {
  auto served = serveRequest({"GET /a?b\r\n"});
  EXPECT_EQ(served.response, "Your Path: /a\r\nYour Data: b\r\n");
  EXPECT_NE(served.err.find("\"GET /a?b\" 200 -"), std::string::npos) << served.err;
}

// These requests are dropped without any answer, the stdout report being their one trace. Control
// bytes from the request are written there as \x escapes, so they can't act on a terminal. In the
// UTF-8 case the FF follows "ab", hence byte 2.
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

// The limit is inclusive: 8 bytes pass and 9 are refused. A declared length is judged by its
// number, while a length of -1 has none, so the bytes are counted as they come, including those
// that arrived with the head. The twenty-digit length saturates at the int64 maximum, which is the
// number the log line shows.
TEST(MyRequestHandler, BodyPastItsLimitIsRefusedWith413) {
  net::RequestLimits limits;
  limits.maxBodyBytes = 8;
  const struct {
    const char* label;
    std::deque<std::string> request;
    const char* statusLine;
    const char* why;  // in the refusal's log line
  } cases[] = {
      {"declared, at the limit", {"POST /d HTTP/1.0\r\nContent-Length: 8\r\n\r\n", "abcdefgh"}, "HTTP/1.0 200 OK", ""},
      {"declared, one past", {"POST /d HTTP/1.0\r\nContent-Length: 9\r\n\r\n", "abcdefghi"},
       "HTTP/1.0 413 Payload Too Large", "Content-Length 9 past the limit of 8 bytes"},
      {"declared, past any memory", {"POST /d HTTP/1.0\r\nContent-Length: 99999999999999999999\r\n\r\nq"},
       "HTTP/1.0 413 Payload Too Large", "Content-Length 9223372036854775807 past the limit of 8 bytes"},
      {"to the end, at the limit", {"POST /m HTTP/1.0\r\nContent-Length: -1\r\n\r\nabc", "defgh"}, "HTTP/1.0 200 OK",
       ""},
      {"to the end, one past", {"POST /m HTTP/1.0\r\nContent-Length: -1\r\n\r\nabc", "defgh", "i"},
       "HTTP/1.0 413 Payload Too Large", "body past the limit of 8 bytes"},
      {"to the end, past it with the head", {"POST /m HTTP/1.0\r\nContent-Length: -1\r\n\r\nabcdefghijk"},
       "HTTP/1.0 413 Payload Too Large", "body past the limit of 8 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryStream stream(c.request);
    auto served = serveRequest(stream, limits);
    EXPECT_EQ(served.response.substr(0, served.response.find("\r\n")), c.statusLine);
    EXPECT_EQ(served.out, "");
    // An empty reason marks a case that must be echoed; the checks after this block are for
    // refusals.
    if (std::string_view(c.why).empty()) {
      // sizeof counts the literal's terminating null, hence the - 1: 8 + 28 = 36 bytes. The paths
      // /d and /m are equally long, so one sum serves both.
      EXPECT_EQ(bodyOf(served.response).size(), 8 + sizeof "Your Path: /d\r\nYour Data: \r\n" - 1);
      continue;
    }
    EXPECT_NE(bodyOf(served.response).find("<h1>413 Payload Too Large</h1>"), std::string::npos) << served.response;
    // Logged as the other refusals are: why, then the access-log line.
    EXPECT_NE(served.err.find("] refused with 413: " + std::string(c.why) + "\n"), std::string::npos) << served.err;
    EXPECT_NE(served.err.find(" 413 -\n"), std::string::npos) << served.err;
    // The rest of the sending is read and dropped after the response, so the client reads it.
    EXPECT_EQ(stream.sendShutdowns, 1);
  }
}

// The failing receive would show up if the handler tried to read the body:
// PeerGoneWhileSendingBodyIsReportedOnStdout sets the same failure and gets a "recv:" report and
// no response. Here the 413 goes out and stdout stays empty.
TEST(MyRequestHandler, DeclaredBodyPastTheLimitIsRefusedBeforeAnyOfItIsRead) {
  net::RequestLimits limits;
  limits.maxBodyBytes = 8;
  MemoryStream stream({"POST / HTTP/1.0\r\nContent-Length: 9\r\n\r\n", "abcdefghi"});
  stream.failReceiveAt = 2;  // the first receive after the head: only the lingering close may make it
  auto served = serveRequest(stream, limits);
  EXPECT_EQ(served.response.substr(0, served.response.find("\r\n")), "HTTP/1.0 413 Payload Too Large");
  EXPECT_EQ(served.out, "");
}

/// A peer that sends a body of `size` bytes of 'a' after the head, in 64 KiB receives, and
/// keeps only the start of what it is sent: a body the size of the default limit takes the
/// handler's memory alone.
class LongBodyStream : public MemoryStream {
 public:
  LongBodyStream(std::string head, std::uint64_t size) : MemoryStream({std::move(head)}), left_(size) {}
  // The base class is asked once, for the head, which must therefore fit into the first receive.
  // Later calls make up the body, and once left_ reaches 0 they return 0, the end of input.
  std::size_t receive(char* data, std::size_t size) override {
    if (!headTaken_) {
      headTaken_ = true;
      return MemoryStream::receive(data, size);
    }
    // The minimum is taken in 64 bits because left_ may not fit a 32-bit size_t; the result is at
    // most 65536, so the cast back loses nothing.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({size, left_, 65536}));
    std::memset(data, 'a', n);
    left_ -= n;
    return n;
  }
  void sendAll(std::string_view data) override { keep(data); }
  // Both forms of sendAll are overridden, so whichever the handler picks, the pieces are counted
  // and not stored whole.
  void sendAll(const std::string_view* pieces, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) keep(pieces[i]);
  }
  std::string start;       ///< the first bytes sent
  // Hides the base class's member of the same name, which holds the sent text.
  std::uint64_t sent = 0;  ///< how many were sent

 private:
  void keep(std::string_view data) {
    // Tops start up to 4096 bytes: with 4000 held, a piece of 65536 adds 96. The inner min keeps
    // the subtraction from wrapping below zero. The count that follows takes the full piece.
    start.append(data.substr(0, std::min<std::size_t>(data.size(), 4096 - std::min<std::size_t>(start.size(), 4096))));
    sent += data.size();
  }
  bool headTaken_ = false;
  std::uint64_t left_;
};

// 4294967296 is 2^32, which cut to 32 bits would be 0 and pass for an empty body. That case needs
// no body bytes, since the declared length alone decides.
TEST(MyRequestHandler, BodyAtTheDefaultLimitIsEchoedAndOneBytePastIsRefused) {
  // Also in the 32-bit builds: the limit fits the address space, and past it comes a 413, not a
  // failed allocation.
  const std::uint64_t limit = net::RequestLimits().maxBodyBytes;
  // 256u << 20 is 268435456 bytes. An ASSERT ends the test here, before the cases serve bodies
  // sized by this limit.
  ASSERT_EQ(limit, 256u << 20);
  const struct {
    const char* label;
    std::string head;
    std::uint64_t size;
    const char* statusLine;
  } cases[] = {
      {"to the end, at the limit", "POST /m HTTP/1.0\r\nContent-Length: -1\r\n\r\n", limit, "HTTP/1.0 200 OK"},
      {"to the end, one past", "POST /m HTTP/1.0\r\nContent-Length: -1\r\n\r\n", limit + 1,
       "HTTP/1.0 413 Payload Too Large"},
      {"declared, 4 GiB", "POST /m HTTP/1.0\r\nContent-Length: 4294967296\r\n\r\n", 0,
       "HTTP/1.0 413 Payload Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LongBodyStream stream(c.head, c.size);
    CaptureConsole console;
    {
      const net::Peer peer{"192.0.2.7", 40000};  // borrowed by the handler: it must outlive it
      MyRequestHandler handler(stream, peer);
      handler.handle();
    }
    // Comes after the inner block, so the handler is already destroyed when capturing ends and the
    // text is compared.
    console.stop();
    EXPECT_EQ(stream.start.substr(0, stream.start.find("\r\n")), c.statusLine);
    EXPECT_EQ(console.out, "");
    if (std::string_view(c.statusLine).find("200") != std::string_view::npos) {
      const std::string head = stream.start.substr(0, stream.start.find("\r\n\r\n") + 4);
      // The blank line must lie within the 4096 bytes kept in start, or the head's size comes out
      // wrong. Using limit for the body is right because the one case answered with 200 sends
      // exactly that many bytes.
      EXPECT_EQ(stream.sent, head.size() + limit + sizeof "Your Path: /m\r\nYour Data: \r\n" - 1);
    }
  }
}

// The very first send fails, so the report carries the "send:" prefix and the peer's error text.
TEST(MyRequestHandler, PeerGoneWhileAnsweringIsReportedOnStdout) {
  MemoryStream stream({"GET / HTTP/1.0\r\n\r\n"});
  stream.failSendAt = 1;
  auto served = serveRequest(stream);
  EXPECT_EQ(served.out, "send: " + peerErrorText(kPeerGone) + "\n");
}

// Two of the nine declared bytes come with the head, so the handler must receive again, and that
// call fails. Unlike a body cut short by the end of input, which is echoed as far as it came, a
// reset leaves no response.
TEST(MyRequestHandler, PeerGoneWhileSendingBodyIsReportedOnStdout) {
  MemoryStream stream({"POST / HTTP/1.0\r\nContent-Length: 9\r\n\r\nab"});
  stream.failReceiveAt = 2;
  auto served = serveRequest(stream);
  EXPECT_EQ(served.response, "");
  EXPECT_EQ(served.out, "recv: " + peerErrorText(kPeerReset) + "\n");
}

}  // namespace
