// The real program with its two streams in different places, each on a pipe of one page:
// standard output's, once the banner is read from it, filled by the test so that the next line
// waits in the write; standard error's (the access log) read as it comes.

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/ServerTest.h"

using testing_support::bodyOf;
using testing_support::eventually;
using testing_support::httpExchange;
using testing_support::kTcpPort;
using testing_support::LoopbackClient;
using testing_support::NetworkNamespace;
using testing_support::ServerProcess;

namespace {

using Clock = std::chrono::steady_clock;

double msOf(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

/// A pipe of one page, the least a pipe holds.
class PagePipe {
 public:
  PagePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_ = fds[0];
    write_ = fds[1];
    ::fcntl(write_, F_SETPIPE_SZ, static_cast<int>(kBytes));
  }
  ~PagePipe() {
    ::close(read_);
    ::close(write_);
  }
  PagePipe(const PagePipe&) = delete;
  PagePipe& operator=(const PagePipe&) = delete;

  int writeEnd() const { return write_; }
  /// Fills it, so that the next write to it waits; false when it is not one page.
  bool fill() const {
    const std::string filler = std::string(kBytes - 1, 'f') + "\n";
    return ::fcntl(write_, F_GETPIPE_SZ) == static_cast<int>(kBytes) &&
           ::write(write_, filler.data(), filler.size()) == static_cast<ssize_t>(filler.size());
  }
  /// Appends what the pipe holds to text, waiting until deadline for it; false when nothing came.
  bool readInto(std::string& text, Clock::time_point deadline) const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{read_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) != 1) return false;
    char buffer[4096];
    const ssize_t n = ::read(read_, buffer, sizeof buffer);
    if (n <= 0) return false;
    text.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

 private:
  static constexpr std::size_t kBytes = 4096;
  int read_ = -1;
  int write_ = -1;
};

/// True while the program's writer of standard output waits in a write to it.
bool outputWriterWaits(pid_t pid) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::string name, call;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != "console out") continue;
    std::getline(std::ifstream(task.path() / "syscall"), call);
    std::istringstream fields(call);
    long number = -1;
    std::string descriptor;
    if (fields >> number >> descriptor) return number == SYS_write && std::stol(descriptor, nullptr, 16) == 1;
  }
  return false;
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
    while (out.readInto(banner, Clock::now())) {
    }
    ASSERT_NE(banner.find("准备就绪"), std::string::npos) << banner;
    ASSERT_TRUE(out.fill()) << "standard output's pipe is not a page, filled";

    const Clock::time_point start = Clock::now();
    LoopbackClient echo(kTcpPort);
    echo.send("held");
    ASSERT_EQ(echo.receive(4), "held");
    ASSERT_TRUE(eventually([&] { return outputWriterWaits(server.pid()); }, std::chrono::seconds(30)))
        << "the program's writer of standard output is not waiting in a write";
    const std::string query = "attempt=" + std::to_string(attempt);
    ASSERT_EQ(bodyOf(httpExchange("GET /stalled?" + query + " HTTP/1.0\r\n\r\n")),
              "Your Path: /stalled\r\nYour Data: " + query + "\r\n");

    std::string log;
    while (log.find('\n') == std::string::npos && err.readInto(log, start + kDecides)) {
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
