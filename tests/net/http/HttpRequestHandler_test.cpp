#include "net/http/HttpRequestHandler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "net/http/TimeStamps.h"
#include "net/tcp/SequentialConnection.h"
#include "support/CaptureConsole.h"
#include "support/LoopbackClient.h"
#include "support/ServeRequest.h"

using testing_support::bodyOf;
using testing_support::MemoryStream;
using testing_support::serveRequest;

namespace {

TEST(HttpRequestHandler, RefusalsAreLoggedAndAnsweredWithAPage) {
  const std::string longTarget(70000, 'a');
  const struct {
    const char* label;
    std::string request;
    const char* statusLine;
    std::string logged;  // the request line as the access log shows it
  } cases[] = {
      {"HEAD", "HEAD / HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented", "\"HEAD / HTTP/1.0\" 501 -"},
      {"PUT", "PUT /x HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Not Implemented", "\"PUT /x HTTP/1.1\" 501 -"},
      {"lower-case get", "get / HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented", "\"get / HTTP/1.0\" 501 -"},
      {"bad line", "HELLO\r\n\r\n", "HTTP/1.0 400 Bad Request", "\"HELLO\" 400 -"},
      {"bad version", "GET / HTTQ/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request", "\"GET / HTTQ/1.0\" 400 -"},
      {"simple POST", "POST /x\r\n", "HTTP/1.0 400 Bad Request", "\"POST /x\" 400 -"},
      {"simple HEAD", "HEAD\tz\r\n", "HTTP/1.0 400 Bad Request", "\"HEAD\\x09z\" 400 -"},
      {"version 2", "GET / HTTP/2.0\r\n\r\n", "HTTP/1.0 505 HTTP Version Not Supported", "\"GET / HTTP/2.0\" 505 -"},
      {"long request line", "GET /" + longTarget + " HTTP/1.0\r\n\r\n", "HTTP/1.0 414 URI Too Long",
       "\"GET /" + longTarget.substr(0, 1019) + "\" 414 -"},
      {"long header", "GET / HTTP/1.0\r\nX: " + longTarget + "\r\n\r\n",
       "HTTP/1.0 431 Request Header Fields Too Large", "\"GET / HTTP/1.0\" 431 -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto served = serveRequest({c.request});
    EXPECT_EQ(served.response.substr(0, served.response.find("\r\n")), c.statusLine);
    std::string page = bodyOf(served.response);
    if (c.request.rfind("HEAD", 0) == 0) {
      EXPECT_EQ(page, "");  // a HEAD response has no body, also when refused
    } else {
      EXPECT_NE(page.find("<h1>"), std::string::npos);
      EXPECT_NE(served.response.find("\r\nContent-Length: " + std::to_string(page.size()) + "\r\n"),
                std::string::npos);
    }
    // Two log lines: why, then the usual access-log line.
    std::regex log(
        "192\\.0\\.2\\.7 - - \\[[^\\]]+\\] refused with \\d{3}: [^\n]+\n"
        "192\\.0\\.2\\.7 - - \\[[^\\]]+\\] [^\n]+\n");
    EXPECT_TRUE(std::regex_match(served.err, log)) << served.err;
    EXPECT_NE(served.err.find(c.logged), std::string::npos) << served.err;
    EXPECT_EQ(served.out, "");
  }
}

// A request line too long to serve is logged by its first 1,024 bytes as they came, escaped
// like any other; the refusal itself is as for any line too long.
TEST(HttpRequestHandler, TooLongRequestLineIsLoggedByItsStart) {
  const std::string line = "GET /" + std::string(70000, 'a') + " HTTP/1.0\r\n\r\n";
  const std::string cut = "GET /" + std::string(1019, 'a');
  const struct {
    const char* label;
    std::deque<std::string> request;
    std::string logged;
  } cases[] = {
      {"whole line", {line}, cut},
      {"line still coming", {line.substr(0, 66000), line.substr(66000)}, cut},
      {"control bytes at the cut",
       {"GET /\xE4" + std::string(1017, 'b') + "\x1b\x07" + std::string(70000, 'c') + " HTTP/1.0\r\n\r\n"},
       "GET /\xC3\xA4" + std::string(1017, 'b') + "\\x1b"},
      // The method is not read from a line refused unread: a HEAD still gets the page.
      {"HEAD", {"HEAD /" + line.substr(5)}, "HEAD /" + std::string(1018, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto served = serveRequest(c.request);
    EXPECT_EQ(testing_support::statusLineOf(served.response), "HTTP/1.0 414 URI Too Long");
    std::string page = bodyOf(served.response);
    EXPECT_NE(page.find("<h1>"), std::string::npos);
    EXPECT_NE(served.response.find("\r\nContent-Length: " + std::to_string(page.size()) + "\r\n"), std::string::npos);
    const std::string log = std::regex_replace(served.err, std::regex("192\\.0\\.2\\.7 - - \\[[^\\]\n]+\\] "), "- ");
    EXPECT_EQ(log, "- refused with 414: request line longer than 65536 bytes\n- \"" + c.logged + "\" 414 -\n");
  }
}

TEST(HttpRequestHandler, QuotedPeerTextIsEscapedInPageAndLog) {
  auto served = serveRequest({"<script>\x1b[2J\x9b / HTTP/1.0\r\n\r\n"});
  std::string page = bodyOf(served.response);
  EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
  EXPECT_NE(page.find("&lt;script&gt;"), std::string::npos) << page;
  // Neither the raw escape byte nor the UTF-8 form of U+009B may reach the console, where a
  // terminal could act on them.
  EXPECT_EQ(served.err.find('\x1b'), std::string::npos) << served.err;
  EXPECT_EQ(served.err.find("\xC2\x9B"), std::string::npos) << served.err;
  EXPECT_NE(served.err.find("\"<script>\\x1b[2J\\x9b / HTTP/1.0\" 501 -"), std::string::npos) << served.err;
}

// Lingering means reading on after the response. It is expected when the request may have left
// bytes behind: a length of 2 followed by "abcd" leaves "cd". It is not expected when the request
// was read whole or the peer ended early, as with 2 of 5 body bytes.
TEST(HttpRequestHandler, CloseLingersOnlyWhenBytesMayBeLeftUnread) {
  // Split at 66000 in its row, so the refusal comes while the rest of the line is still to be
  // received.
  const std::string longLine = "GET /" + std::string(70000, 'a') + " HTTP/1.0\r\n\r\n";
  const struct {
    const char* label;
    std::deque<std::string> request;
    int lingers;  // bytes read and dropped after the response
  } cases[] = {
      {"GET read whole", {"GET / HTTP/1.0\r\nHost: a\r\n\r\n", ""}, 0},
      {"GET, length 0", {"GET / HTTP/1.0\r\nContent-Length: 0\r\n\r\n", ""}, 0},
      {"simple request", {"GET /a\r\n", ""}, 0},
      {"POST read whole", {"POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\n", "ab", ""}, 0},
      {"POST body ended by the peer", {"POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\nab"}, 0},
      {"refused, nothing after", {"HEAD / HTTP/1.0\r\n\r\n", ""}, 0},
      {"head ended by the peer", {"GET / HTTP/1.0"}, 0},
      {"GET with a body", {"GET / HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", ""}, 1},
      {"GET with a body still to come", {"GET / HTTP/1.0\r\nContent-Length: 3\r\n\r\n", "abc"}, 1},
      {"GET in transfer coding", {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "0\r\n\r\n"}, 1},
      {"refused with a body", {"PUT / HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", ""}, 1},
      {"ambiguous length", {"POST / HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", ""}, 1},
      {"request line too long, still coming", {longLine.substr(0, 66000), longLine.substr(66000)}, 1},
      {"POST with more than its length", {"POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\nabcd", ""}, 1},
      {"POST with more after its body", {"POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\n", "abcd", ""}, 1},
      {"POST not read", {"POST / HTTP/1.0\r\n\r\nabc", ""}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryStream stream(c.request);
    auto served = serveRequest(stream);
    EXPECT_NE(served.response.size() + served.out.size(), 0u);  // answered, or a failure reported
    // timedReceives serves as the sign of lingering. Only whether there were some is compared, not
    // how many.
    EXPECT_EQ(stream.timedReceives > 0, c.lingers == 1);
    // Either way the sending ends before the close, so the response leaves whole even if the
    // peer sends more meanwhile.
    EXPECT_EQ(stream.sendShutdowns, 1);
  }
}

TEST(HttpRequestHandler, LingeringCloseReadsOnForAtMost2SecondsAnd8MiB) {
  // The README's bounds, as the service runs: a peer that sends on after a GET with a body finds
  // its bytes read until 8 MiB have come, each wait ending by one deadline 2 s after the response.
  using Clock = std::chrono::steady_clock;
  struct SendsOn : MemoryStream {
    using MemoryStream::MemoryStream;
    void shutdownSend() override {
      shutAt = Clock::now();
      MemoryStream::shutdownSend();
    }
    // Every wait finds its room full at once. The second takes a while, so that the waits after
    // it must be shorter; far past any bound the peer ends.
    std::optional<std::size_t> receiveWithin(char* data, std::size_t size, int timeoutMs) override {
      Wait wait{Clock::now(), {}, timeoutMs, 0};
      if (++timedReceives == 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      wait.got = dropped < (64u << 20) ? size : 0;
      std::memset(data, 'x', wait.got);
      dropped += wait.got;
      wait.left = Clock::now();
      waits.push_back(wait);
      return wait.got;
    }
    struct Wait {
      Clock::time_point came, left;
      int timeoutMs;
      std::size_t got;
    };
    Clock::time_point shutAt;
    std::vector<Wait> waits;
    std::size_t dropped = 0;
  };
  SendsOn stream({"GET / HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc"});
  auto served = serveRequest(stream);
  EXPECT_EQ(bodyOf(served.response), "Your Path: /\r\nYour Data: \r\n");
  ASSERT_EQ(stream.sendShutdowns, 1);
  ASSERT_GE(stream.waits.size(), 3u);
  constexpr std::size_t k8MiB = 8u << 20;
  EXPECT_GE(stream.dropped, k8MiB);
  EXPECT_LT(stream.dropped - stream.waits.back().got, k8MiB) << "read on past 8 MiB";
  // The deadline is set once, between the shutdown and the first wait; each timeout is what is
  // left of it when the wait starts, which is after the last wait ended and before this one came.
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (std::size_t i = 0; i < stream.waits.size(); ++i) {
    SCOPED_TRACE("wait " + std::to_string(i + 1));
    const SendsOn::Wait& w = stream.waits[i];
    const Clock::time_point after = i == 0 ? stream.shutAt : stream.waits[i - 1].left;
    EXPECT_LE(w.timeoutMs, 2000 - ms(after - stream.waits[0].came));
    EXPECT_GE(w.timeoutMs, 2000 - ms(w.came - stream.shutAt) - 1);
    if (HasFailure()) break;
  }
}

TEST(HttpRequestHandler, ResponseLeavesWholeWhenThePeerSendsMoreBeforeTheClose) {
  // Bytes that come after the request was read make the close a reset, which drops whatever the
  // connection still holds: the response and its end have left before it.
  net::Socket listener = net::Socket::listenTcp("127.0.0.1", 0, 5);
  net::SequentialTurns turns{listener.native(), net::platform::acceptConnection, net::platform::sleepMilliseconds};
  testing_support::LoopbackClient client(listener.localPort());
  net::Peer peer;
  net::Socket socket(net::platform::acceptConnection(listener.native(), peer.address, peer.port));
  client.send("GET /late HTTP/1.0\r\n\r\n");
  // The peer sends more as the response goes out, and it has come before the response is sent.
  struct SendsMoreOnAnswer : net::SequentialConnection {
    SendsMoreOnAnswer(net::Socket& s, net::SequentialTurns& t, const net::Peer& p, testing_support::LoopbackClient& c)
        : SequentialConnection(s, t, p), socket(s), client(c) {}
    void sendLast(const std::string_view* pieces, std::size_t count) override {
      client.send("more");
      EXPECT_EQ(net::platform::waitReady(socket.native(), false, -1), 1);
      SequentialConnection::sendLast(pieces, count);
    }
    net::Socket& socket;
    testing_support::LoopbackClient& client;
  } stream(socket, turns, peer, client);
  testing_support::CaptureConsole console;
  MyRequestHandler(stream, peer).handle();
  console.stop();
  socket.close();
  EXPECT_EQ(bodyOf(client.receiveAll()), "Your Path: /late\r\nYour Data: \r\n");
}

TEST(HttpRequestHandler, GivenUpPeerIsReportedInOneLine) {
  // A stream that gives its peer up, as one does while others wait: at its second receive, or
  // at its first send. As there, every later call throws again.
  struct GivingUp : MemoryStream {
    GivingUp(std::deque<std::string> chunks, const char* why) : MemoryStream(std::move(chunks)), why(why) {}
    std::size_t receive(char* data, std::size_t size) override {
      // The first receive delivers the only chunk and the second gives up. Once givenUp is set,
      // the short circuit throws at once without counting. Comparing with a std::string compares
      // the text, not the pointers.
      if (givenUp || (++receives == 2 && why == std::string("sent nothing"))) giveUp();
      return MemoryStream::receive(data, size);
    }
    // A "sent nothing" stream gets here still usable only if its second receive was never made;
    // after giving up, this throws too.
    void sendLast(const std::string_view* pieces, std::size_t count) override {
      if (givenUp || why == std::string("took nothing")) giveUp();
      MemoryStream::sendLast(pieces, count);
    }
    void shutdownSend() override {
      if (givenUp) giveUp();
      MemoryStream::shutdownSend();
    }
    [[noreturn]] void giveUp() {
      // Set before the throw, so each later receive, send or shutdown on this stream throws again.
      givenUp = true;
      throw GivenUp(std::string("gave up 192.0.2.7:40000, ") + why);
    }
    const char* why;
    int receives = 0;
    bool givenUp = false;
  };
  // The "sent nothing" rows are incomplete, in the head or with 2 of 5 body bytes, so a second
  // receive is needed. The "took nothing" rows are complete and fail on sending, the last one
  // while its refusal is being sent.
  const struct {
    const char* request;
    const char* why;
  } cases[] = {
      {"GET / HT", "sent nothing"},
      {"POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\nab", "sent nothing"},
      {"GET / HTTP/1.0\r\n\r\n", "took nothing"},
      {"POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\nab", "took nothing"},
      {"PUT / HTTP/1.0\r\n\r\n", "took nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    GivingUp stream({c.request}, c.why);
    auto served = serveRequest(stream);
    EXPECT_EQ(served.response, "");
    // An exact comparison: the repeated throws from later calls must not add a second report.
    EXPECT_EQ(served.out, "gave up 192.0.2.7:40000, " + std::string(c.why) + "\n");
  }
}

TEST(HttpRequestHandler, ConnectionWithoutRequestGetsNothing) {
  // Nothing at all, or just an empty line, counts as no request, so there is neither an answer nor
  // a log line.
  for (const char* request : {"", "\r\n", "\n"}) {
    auto served = serveRequest({request});
    EXPECT_EQ(served.response, "") << request;
    EXPECT_EQ(served.err, "") << request;
  }
}

TEST(HttpRequestHandler, HeadArrivingByteByByte) {
  std::deque<std::string> bytes;
  // Each receive yields one byte, so the parser has to carry its state over each boundary, also
  // between CR and LF.
  for (char c : std::string("GET /slow?x HTTP/1.0\r\nA: b\r\n\r\n")) bytes.emplace_back(1, c);
  auto served = serveRequest(bytes);
  EXPECT_EQ(bodyOf(served.response), "Your Path: /slow\r\nYour Data: x\r\n");
}

TEST(HttpRequestHandler, ResetWhileReadingHeadEscapesToTheServerLayer) {
  MemoryStream stream({"GET / HT"});
  // Call 1 returns the partial head and call 2 fails. The error must pass through the handler
  // instead of becoming a response.
  stream.failReceiveAt = 2;
  EXPECT_THROW(serveRequest(stream), net::NetError);
}

// The order of the rows matters: long values come before short ones, so text left in a reused
// buffer would show up in the next answer. After a path of 20001 characters and a query of 3000,
// "/s" must come back with empty data.
TEST(HttpRequestHandler, BuffersPassedOnFromRequestToRequestLeaveNothingBehind) {
  const std::string longPath = "/" + std::string(20000, 'p');
  // Under the line limit that 70000 characters exceed above, so two of these headers are accepted
  // and the request is served.
  const std::string hugeHeader = "X: " + std::string(60000, 'h') + "\r\n";  // grows the kept buffers past their cap
  const struct {
    std::string request;
    std::string body;
  } sequence[] = {
      {"GET " + longPath + "?" + std::string(3000, 'q') + " HTTP/1.0\r\n\r\n",
       "Your Path: " + longPath + "\r\nYour Data: " + std::string(3000, 'q') + "\r\n"},
      {"GET /s HTTP/1.0\r\n\r\n", "Your Path: /s\r\nYour Data: \r\n"},
      {"GET /h?1 HTTP/1.0\r\n" + hugeHeader + hugeHeader + "\r\n", "Your Path: /h\r\nYour Data: 1\r\n"},
      {"POST /p HTTP/1.0\r\nContent-Length: 2\r\n\r\nok", "Your Path: /p\r\nYour Data: ok\r\n"},
      {"GET /t?x HTTP/1.0\r\n\r\n", "Your Path: /t\r\nYour Data: x\r\n"},
  };
  for (const auto& step : sequence) {
    SCOPED_TRACE(step.request.substr(0, 40));
    auto served = serveRequest({step.request});
    EXPECT_EQ(bodyOf(served.response), step.body);
    EXPECT_NE(served.response.find("\r\nContent-Length: " + std::to_string(step.body.size()) + "\r\n"),
              std::string::npos);
    // A second log line would put the first newline before the end of the text.
    EXPECT_EQ(served.err.find('\n'), served.err.size() - 1) << served.err;  // one log line
  }
}

TEST(HttpRequestHandler, HandlersAliveTogetherOnOneThreadEachServeTheirOwn) {
  net::Peer peer{"192.0.2.7", 40000};
  MemoryStream first({"GET /first?1 HTTP/1.0\r\n\r\n"}), second({"GET /second?2 HTTP/1.0\r\n\r\n"});
  testing_support::CaptureConsole console;
  {
    // Both handlers exist before either runs, and they run in reverse order. Working memory shared
    // between them would mix up the two requests.
    MyRequestHandler a(first, peer);
    MyRequestHandler b(second, peer);
    b.handle();
    a.handle();
  }
  console.stop();
  EXPECT_EQ(bodyOf(first.sent), "Your Path: /first\r\nYour Data: 1\r\n");
  EXPECT_EQ(bodyOf(second.sent), "Your Path: /second\r\nYour Data: 2\r\n");
}

TEST(HttpRequestHandler, DateHeaderAndLogStampAreOfTheSecondServed) {
  for (int i = 0; i < 3; ++i) {
    std::int64_t before = std::time(nullptr);
    auto served = serveRequest({"GET / HTTP/1.0\r\n\r\n"});
    // The request may cross a second boundary, so the time is taken on both sides and each second
    // between them is accepted. With before 100 and after 101, a stamp of either passes.
    std::int64_t after = std::time(nullptr);
    bool dateFound = false, stampFound = false;
    // The header and the log are searched for separately, since the two stamps may fall in
    // different seconds.
    for (std::int64_t t = before; t <= after; ++t) {
      dateFound = dateFound || served.response.find("\r\nDate: " + net::httpDate(t) + "\r\n") != std::string::npos;
      stampFound = stampFound || served.err.find("[" + net::logTime(t) + "]") != std::string::npos;
    }
    EXPECT_TRUE(dateFound) << served.response;
    EXPECT_TRUE(stampFound) << served.err;
    // The next request falls in a later second, so the per-second stamps must move on.
    while (i < 2 && std::time(nullptr) <= after) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace
