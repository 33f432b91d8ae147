// The real program with a console that stops taking lines (standard output and error on one
// pipe that the test leaves unread, as a paused terminal or a stalled reader would): both
// services go on, and once the pipe is read again the lines come whole and in order, with a
// count standing where lines found no room.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support/ServerTest.h"

using testing_support::bodyOf;
using testing_support::httpExchange;
using testing_support::kTcpPort;
using testing_support::LoopbackClient;
using testing_support::ServerProcess;

namespace {

constexpr int kRequests = 400;
constexpr int kEchoEvery = 8;  // a byte-echo connection after every so many requests
// Access-log lines of about 470 bytes: the smallest pipe is full after a few, the server's
// queue after a few hundred.
const std::string kPadding(400, 'p');
const std::string kBanner =
    "\r\n\r\nTCP Server 监听端口：5001\r\nHTTP Server监听端口：5000\r\n准备就绪，等待客户端接入......\r\n\r\n\n";

class ConsolePaused : public testing_support::ServerTest {
 protected:
  ConsolePaused() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_ = fds[0];
    write_ = fds[1];
    ::fcntl(write_, F_SETPIPE_SZ, 4096);  // one page: the least a pipe holds
  }
  ~ConsolePaused() override {
    ::close(read_);
    ::close(write_);
  }
  ServerProcess::Options serverOptions() const override {
    ServerProcess::Options options;
    options.console = ServerProcess::Console::Descriptor;
    options.consoleDescriptor = write_;
    return options;
  }

  /// Appends what the pipe holds to console_, waiting up to timeoutMs for it; false when nothing came.
  bool readConsole(int timeoutMs) {
    pollfd p{read_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    char buffer[65536];
    ssize_t n = ::read(read_, buffer, sizeof buffer);
    if (n <= 0) return false;
    console_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  std::string console_;

 private:
  int read_ = -1;
  int write_ = -1;
};

/// A line the test expects: the access-log line of request i, or a byte echo's "new connect".
struct Expected {
  int request;  ///< -1 for "new connect"
  bool matches(const std::string& line) const {
    if (request < 0) return line == "new connect";
    const std::string end = "] \"GET /" + std::to_string(request) + "?" + kPadding + " HTTP/1.0\" 200 -";
    return line.rfind("127.0.0.1 - - [", 0) == 0 && line.size() > end.size() &&
           line.compare(line.size() - end.size(), end.size(), end) == 0;
  }
};

TEST_F(ConsolePaused, ServicesGoOnAndTheLinesResumeInOrderWithTheCountOfThoseDropped) {
  ASSERT_TRUE(server().alive());
  std::vector<Expected> expected;  // in the order the server queues them
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    const std::string query = std::to_string(i) + "?" + kPadding;
    std::string response = httpExchange("GET /" + query + " HTTP/1.0\r\n\r\n", std::chrono::seconds(30));
    ASSERT_EQ(bodyOf(response), "Your Path: /" + std::to_string(i) + "\r\nYour Data: " + kPadding + "\r\n")
        << "request " << i << " while the console takes nothing";
    expected.push_back({i});
    if (i % kEchoEvery == 0) {
      LoopbackClient echo(kTcpPort);
      echo.send("echo");
      ASSERT_EQ(echo.receive(4), "echo") << "echo connection after request " << i;
      expected.push_back({-1});
    }
  }
  std::printf("%d requests and %d echoes with the console unread took %lld ms\n", kRequests,
              kRequests / kEchoEvery,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));

  // Read again. Every expected line comes whole and in order, or is counted by the note that
  // stands where it would have been.
  const std::regex note("console: ([0-9]+) lines? dropped \\(the console was not taking them\\)");
  std::size_t next = 0, at = 0, notes = 0;
  bool bannerSeen = false;
  while (next < expected.size() && readConsole(20000)) {
    if (!bannerSeen) {
      if (console_.size() < kBanner.size()) continue;
      ASSERT_EQ(console_.substr(0, kBanner.size()), kBanner);
      at = kBanner.size();
      bannerSeen = true;
    }
    for (std::size_t end; next < expected.size() && (end = console_.find('\n', at)) != std::string::npos;
         at = end + 1) {
      const std::string line = console_.substr(at, end - at);
      std::smatch count;
      if (std::regex_match(line, count, note)) {
        ++notes;
        next += std::stoul(count[1]);
        ASSERT_LE(next, expected.size()) << "more lines counted as dropped than were written";
      } else {
        ASSERT_TRUE(expected[next].matches(line))
            << "line " << next << " (request " << expected[next].request << ") is not:\n" << line;
        ++next;
      }
    }
  }
  EXPECT_EQ(next, expected.size()) << "lines missing without a count";
  EXPECT_GE(notes, 1u) << "nothing was dropped: the console never stopped the queue";
  expectServing("the console was read again");
}

}  // namespace
