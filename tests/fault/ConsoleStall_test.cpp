// The real program with its two streams in different places, each on a pipe of one page:
// standard output's, once the banner is read from it, filled by the test so that the next line
// waits in the write; standard error's (the access log) read as it comes.

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>

#include "support/PagePipe.h"
#include "support/ServerTest.h"

using testing_support::bodyOf;
using testing_support::consoleWriterWaits;
using testing_support::eventually;
using testing_support::httpExchange;
using testing_support::kTcpPort;
using testing_support::LoopbackClient;
using testing_support::NetworkNamespace;
using testing_support::PagePipe;
using testing_support::ServerProcess;

namespace {

using Clock = std::chrono::steady_clock;

double msOf(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

/// Milliseconds from now until deadline, none when it has passed.
int msUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

// "When the two streams go to different places ..., a stream whose write has not returned for
// 100 ms ... no longer holds the other": the access line of a request comes while the "new
// connect" of a byte echo, queued before it, still waits in its write. That write starts after
// the test connects, after start: in every attempt the access line comes no sooner than 100 ms
// after start. The other side: a program that waits 2000 ms (or anything past 1000 ms) for the
// write cannot show the line within 1000 ms of start in any attempt, while one that waits 100 ms
// does in almost every attempt; an attempt this machine held up is made again, with the program
// started anew.
TEST(ConsoleStall, TheAccessLogGoesOnOnceAWriteToStandardOutputHasNotReturnedFor100ms) {
  constexpr std::chrono::milliseconds kDecides(1000);
  constexpr int kAttempts = 20;
  for (int attempt = 1;; ++attempt) {
    NetworkNamespace network;  // a fresh one for each program: its ports are free
    if (!network.entered()) GTEST_SKIP() << network.error();
    PagePipe out, err;
    ServerProcess::Options options;
    options.console = ServerProcess::Console::Descriptor;
    options.consoleDescriptor = out.writeEnd();
    options.errorDescriptor = err.writeEnd();
    ServerProcess server(options);
    // The banner is written before the ports are taken: read, the pipe is empty again.
    ASSERT_TRUE(server.waitUntilListening()) << server.describe();
    std::string banner;
    while (out.readInto(banner, 0)) {
    }
    ASSERT_NE(banner.find("准备就绪"), std::string::npos) << banner;
    ASSERT_TRUE(out.fill()) << "standard output's pipe is not a page, filled";

    const Clock::time_point start = Clock::now();
    LoopbackClient echo(kTcpPort);
    echo.send("held");
    ASSERT_EQ(echo.receive(4), "held");
    ASSERT_TRUE(eventually([&] { return consoleWriterWaits(server.pid(), 1); }, std::chrono::seconds(30)))
        << "the program's writer of standard output is not waiting in a write";
    const std::string query = "attempt=" + std::to_string(attempt);
    ASSERT_EQ(bodyOf(httpExchange("GET /stalled?" + query + " HTTP/1.0\r\n\r\n")),
              "Your Path: /stalled\r\nYour Data: " + query + "\r\n");

    std::string log;
    while (log.find('\n') == std::string::npos && err.readInto(log, msUntil(start + kDecides))) {
    }
    const Clock::duration came = Clock::now() - start;
    if (log.find('\n') != std::string::npos) {
      const std::regex access("127\\.0\\.0\\.1 - - \\[[^\\]]+\\] \"GET /stalled\\?" + query +
                              " HTTP/1\\.0\" 200 -\r?\n");
      EXPECT_TRUE(std::regex_match(log, access)) << log;
      EXPECT_GE(msOf(came), 100.0) << "the access line came before the write to standard output took 100 ms";
      testing::Test::RecordProperty("attempts", attempt);
      return;
    }
    ASSERT_LT(attempt, kAttempts) << "in every attempt the access line took 1000 ms or more to come";
  }
}

}  // namespace
