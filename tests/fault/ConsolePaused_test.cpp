// The real program with a console that stops taking lines (standard output and error on one
// pipe that the test leaves unread, as a paused terminal or a stalled reader would, also one
// that another process made non-blocking; or one stream alone on a full pipe): both services
// go on, the stream still read gets every line as it comes, and once the pipe is read again
// the lines come whole and in order, with a count on each stream standing where its lines
// found no room. How many lines wait is seen with the program's writer held in its first write.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "support/PagePipe.h"
#include "support/ServerTest.h"

using testing_support::bodyOf;
using testing_support::consoleWriterWaits;
using testing_support::eventually;
using testing_support::httpExchange;
using testing_support::kTcpPort;
using testing_support::LoopbackClient;
using testing_support::PagePipe;
using testing_support::ServerProcess;

namespace {

constexpr int kRequests = 400;
constexpr int kEchoEvery = 8;  // a byte-echo connection after every so many requests
// Access-log lines of about 470 bytes: the smallest pipe is full after a few, the server's
// queue after a few hundred.
const std::string kPadding(400, 'p');
const std::string kBanner =
    "\r\n\r\nTCP Server 监听端口：5001\r\nHTTP Server监听端口：5000\r\n准备就绪，等待客户端接入......\r\n\r\n\n";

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

class ConsolePaused : public testing_support::ServerTest {
 protected:
  ServerProcess::Options serverOptions() const override {
    ServerProcess::Options options;
    options.console = ServerProcess::Console::Descriptor;
    options.consoleDescriptor = pipe_.writeEnd();
    return options;
  }

  /// Appends what the pipe holds to console_, waiting up to timeoutMs for it; false when nothing came.
  bool readConsole(int timeoutMs) { return pipe_.readInto(console_, timeoutMs); }
  void expectLinesResume(const std::vector<Expected>& expected);
  /// Serves while nobody reads the console, then reads it again: every line comes or is counted.
  void expectServiceGoesOnAndLinesResume();

  std::string console_;
  PagePipe pipe_;
};

/// The same pipe, made non-blocking by another process (as a shell may leave a shared
/// terminal): a write finds it full instead of waiting.
class ConsolePausedNonBlocking : public ConsolePaused {
 protected:
  ConsolePausedNonBlocking() { ::fcntl(pipe_.writeEnd(), F_SETFL, ::fcntl(pipe_.writeEnd(), F_GETFL) | O_NONBLOCK); }
};

const std::regex kNote("console: ([0-9]+) lines? dropped \\(the console was not taking them\\)");

/// Checks the whole lines of text from at on: each expected line comes whole and in order, or
/// is counted by a note that stands where it would have been. Moves at past them, next past the
/// expected lines met or counted, and counts the notes.
void account(const std::string& text, std::size_t& at, const std::vector<Expected>& expected, std::size_t& next,
             std::size_t& notes) {
  for (std::size_t end; next < expected.size() && (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = text.substr(at, end - at);
    std::smatch count;
    if (std::regex_match(line, count, kNote)) {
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

/// Requests and byte echoes while the console takes nothing; every one is served. expected
/// gets the lines they make, in the order the server queues them.
void serveWhileUnread(std::vector<Expected>& expected) {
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
}

/// Both streams on the one pipe: read again, every line comes or is counted on its own stream
/// (only standard error's queue fills here: a note is the access log's), and the lines that
/// came stand in the order the server queued them, across the streams.
void ConsolePaused::expectLinesResume(const std::vector<Expected>& expected) {
  std::vector<Expected> log, out;
  for (const Expected& e : expected) (e.request < 0 ? out : log).push_back(e);
  std::string logText, outText;
  std::size_t at = 0, inOrder = 0;
  std::size_t logNext = 0, logAt = 0, logNotes = 0, outNext = 0, outAt = 0, outNotes = 0;
  bool bannerSeen = false;
  while ((logNext < log.size() || outNext < out.size()) && readConsole(20000)) {
    if (!bannerSeen) {
      if (console_.size() < kBanner.size()) continue;
      ASSERT_EQ(console_.substr(0, kBanner.size()), kBanner);
      at = kBanner.size();
      bannerSeen = true;
    }
    for (std::size_t end; (end = console_.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = console_.substr(at, end - at);
      const bool note = std::regex_match(line, kNote);
      (line == "new connect" ? outText : logText) += line + "\n";
      if (note) continue;
      while (inOrder < expected.size() && !expected[inOrder].matches(line)) ++inOrder;
      ASSERT_LT(inOrder++, expected.size()) << "out of the order queued:\n" << line;
    }
    account(logText, logAt, log, logNext, logNotes);
    account(outText, outAt, out, outNext, outNotes);
    if (testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(logNext, log.size()) << "access-log lines missing without a count";
  EXPECT_EQ(outNext, out.size()) << "lines of standard output missing (the access log's queue is full, not theirs)";
  EXPECT_GE(logNotes, 1u) << "nothing was dropped: the console never stopped the queue";
}

void ConsolePaused::expectServiceGoesOnAndLinesResume() {
  ASSERT_TRUE(server().alive());
  std::vector<Expected> expected;
  serveWhileUnread(expected);
  ASSERT_FALSE(HasFatalFailure());
  expectLinesResume(expected);
  expectServing("the console was read again");
}

TEST_F(ConsolePaused, ServicesGoOnAndTheLinesResumeInOrderWithTheCountOfThoseDropped) {
  expectServiceGoesOnAndLinesResume();
}

TEST_F(ConsolePausedNonBlocking, AFullPipeIsWaitedForAndItsLinesResumeOrAreCounted) {
  expectServiceGoesOnAndLinesResume();
}

/// Standard error on a pipe of one page that the test fills before the program starts, so the
/// program's first access line waits in its write and every later one in its queue; standard
/// output (the banner) on /dev/null.
class ConsoleQueue : public testing_support::ServerTest {
 protected:
  ConsoleQueue() {
    filled_ = pipe_.fill();
  }
  ~ConsoleQueue() override { ::close(discard_); }
  ServerProcess::Options serverOptions() const override {
    ServerProcess::Options options;
    options.console = ServerProcess::Console::Descriptor;
    options.consoleDescriptor = discard_;
    options.errorDescriptor = pipe_.writeEnd();
    return options;
  }

  static constexpr std::size_t kPipeBytes = PagePipe::kBytes;
  PagePipe pipe_;
  int discard_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  bool filled_ = false;
};

// "about 64 KiB of lines of each stream wait, later ones are dropped, and once the console
// takes lines again one line stands before the stream's next line": the lines before that
// count hold 64 KiB, less the one that found no room, and no more than 64 KiB, the line held
// in the write and the pipe's page.
TEST_F(ConsoleQueue, HoldsAbout64KiBOfLinesThenCountsThoseDroppedBeforeTheNext) {
  constexpr std::size_t kQueueBytes = 64 * 1024;
  ASSERT_TRUE(filled_) << "the pipe is not a page, filled";
  // Lines of about 4 KiB, 300 of them: more than the queue many times over, and than 1 MiB.
  const std::string padding(3900, 'q');
  constexpr int kLines = 300;
  auto request = [&](int i) {
    const std::string query = std::to_string(i) + "?" + padding;
    ASSERT_EQ(bodyOf(httpExchange("GET /" + query + " HTTP/1.0\r\n\r\n", std::chrono::seconds(30))),
              "Your Path: /" + std::to_string(i) + "\r\nYour Data: " + padding + "\r\n")
        << "request " << i;
  };
  auto numberOf = [&](const std::string& line) {
    const std::regex access(R"(127\.0\.0\.1 - - \[[^\]]+\] "GET /(\d+)\?q+ HTTP/1\.0" 200 -)");
    std::smatch m;
    return std::regex_match(line, m, access) ? std::stoi(m[1]) : -1;
  };
  ASSERT_NO_FATAL_FAILURE(request(0));
  ASSERT_TRUE(eventually([&] { return consoleWriterWaits(server().pid(), 2); }, std::chrono::seconds(30)))
      << "the program's writer of standard error is not waiting in a write";
  for (int i = 1; i < kLines; ++i) ASSERT_NO_FATAL_FAILURE(request(i));

  // Read again: the filler, the lines that waited, the count of those dropped; lines that were
  // still on their way when the pipe was read again come after the count, in order. Then a
  // line made once all that has come.
  std::string text;
  std::vector<int> kept, after;
  std::size_t keptBytes = 0, notes = 0, at = 0;
  long dropped = 0;
  auto readUntil = [&](const std::function<bool()>& done) {
    while (!done() && pipe_.readInto(text, 20000)) {
      for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        std::smatch count;
        if (at == 0) {
          ASSERT_EQ(line.size(), kPipeBytes - 1) << "the filler is not first";
        } else if (std::regex_match(line, count, kNote)) {
          ASSERT_TRUE(after.empty()) << "a count after the lines that followed the gap";
          ++notes;
          dropped += std::stol(count[1]);
        } else if (notes == 0) {
          ASSERT_EQ(numberOf(line), static_cast<int>(kept.size())) << "not the next line:\n" << line.substr(0, 200);
          kept.push_back(numberOf(line));
          keptBytes += line.size() + 1;
        } else {
          ASSERT_GE(numberOf(line), 0) << "not an access line:\n" << line.substr(0, 200);
          after.push_back(numberOf(line));
        }
      }
    }
  };
  auto accounted = [&] { return static_cast<long>(kept.size()) + dropped + static_cast<long>(after.size()); };
  ASSERT_NO_FATAL_FAILURE(readUntil([&] { return accounted() >= kLines; }));
  EXPECT_EQ(accounted(), kLines) << "lines neither shown nor counted";
  ASSERT_NO_FATAL_FAILURE(request(kLines));
  ASSERT_NO_FATAL_FAILURE(readUntil([&] { return !after.empty() && after.back() == kLines; }));
  ASSERT_GE(notes, 1u) << kept.size() << " lines (" << keptBytes << " bytes) came, and no count of those dropped";
  EXPECT_EQ(notes, 1u) << "one gap, told in one line";
  ASSERT_FALSE(kept.empty());
  const std::size_t lineBytes = keptBytes / kept.size();
  std::printf("%zu lines of %zu bytes waited (%zu bytes), then %ld dropped, counted in %zu lines\n", kept.size(),
              lineBytes, keptBytes, dropped, notes);
  EXPECT_GE(keptBytes, kQueueBytes - lineBytes);
  EXPECT_LE(keptBytes, kQueueBytes + lineBytes + kPipeBytes);
  // Those after the gap are the last ones made, the one made after the reading last.
  ASSERT_FALSE(after.empty()) << "no line after the count";
  EXPECT_EQ(accounted(), kLines + 1);
  for (std::size_t i = 0; i < after.size(); ++i)
    EXPECT_EQ(after[i], kLines + 1 - static_cast<int>(after.size() - i)) << "line " << i << " after the count";
  expectServing("the console was read again");
}

/// One stream on a small pipe nobody reads (`2>slow-pipe`, a harness that reads one stream
/// only), the other on a pipe with room for all its lines; the parameter: standard error is the
/// one unread.
class OneStreamPaused : public testing_support::ServerTest, public testing::WithParamInterface<bool> {
 protected:
  OneStreamPaused() { ::fcntl(read_.writeEnd(), F_SETPIPE_SZ, 1 << 20); }
  ServerProcess::Options serverOptions() const override {
    ServerProcess::Options options;
    options.console = ServerProcess::Console::Descriptor;
    options.consoleDescriptor = GetParam() ? read_.writeEnd() : unread_.writeEnd();
    options.errorDescriptor = GetParam() ? unread_.writeEnd() : read_.writeEnd();
    return options;
  }
  PagePipe unread_;
  PagePipe read_;
};

TEST_P(OneStreamPaused, TheOtherStreamGetsEveryLineAsItComes) {
  ASSERT_TRUE(server().alive());
  // Far more than either stream's queue and pipe hold: access lines on standard error, a
  // "new connect" per byte echo on standard output.
  constexpr int kRequests = 400, kEchoesPerRequest = 8;
  std::vector<Expected> log, out;
  for (int i = 0; i < kRequests; ++i) {
    const std::string query = std::to_string(i) + "?" + kPadding;
    std::string response = httpExchange("GET /" + query + " HTTP/1.0\r\n\r\n", std::chrono::seconds(30));
    ASSERT_EQ(bodyOf(response), "Your Path: /" + std::to_string(i) + "\r\nYour Data: " + kPadding + "\r\n")
        << "request " << i;
    log.push_back({i});
    for (int e = 0; e < kEchoesPerRequest; ++e) {
      LoopbackClient echo(kTcpPort);
      echo.send("echo");
      ASSERT_EQ(echo.receive(4), "echo") << "echo connection after request " << i;
      out.push_back({-1});
    }
  }
  const std::vector<Expected>& flowing = GetParam() ? out : log;

  // Reads a stream until its expected lines have come or it ends: the banner first on
  // standard output, then each line accounted for.
  std::size_t next = 0, at = 0, notes = 0;
  auto readStream = [&](auto& stream, std::string& text, const std::vector<Expected>& expected, bool standardOutput) {
    next = at = notes = 0;
    bool bannerSeen = !standardOutput;
    while (next < expected.size() && stream.readInto(text, 20000)) {
      if (!bannerSeen) {
        if (text.size() < kBanner.size()) continue;
        ASSERT_EQ(text.substr(0, kBanner.size()), kBanner);
        at = kBanner.size();
        bannerSeen = true;
      }
      account(text, at, expected, next, notes);
      ASSERT_FALSE(HasFatalFailure());
    }
  };

  // Read while the other stream still takes nothing: every line, in order, and no count.
  std::string text;
  readStream(read_, text, flowing, GetParam());
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(next, flowing.size()) << "lines missing while the other stream was unread";
  EXPECT_EQ(notes, 0u) << "the stream that was read lost lines";
  EXPECT_EQ(at, text.size()) << "more than expected:\n" << text.substr(at);

  // The unread stream's lines resume in order, its gap counted where it was.
  const std::vector<Expected>& paused = GetParam() ? log : out;
  std::string pausedText;
  readStream(unread_, pausedText, paused, !GetParam());
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(next, paused.size()) << "lines of the unread stream missing without a count";
  EXPECT_GE(notes, 1u) << "nothing was dropped: the unread stream never filled its queue";
  expectServing("the unread stream was read again");
}

INSTANTIATE_TEST_SUITE_P(Streams, OneStreamPaused, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "StandardErrorUnread" : "StandardOutputUnread";
                         });

}  // namespace
