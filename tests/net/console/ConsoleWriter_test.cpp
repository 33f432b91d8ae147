#include "net/console/ConsoleWriter.h"
#include "net/os/Platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

using net::ConsoleWriter;
using net::platform::ConsoleStream;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Where a test checks the order across the streams: a write is never taken for a stalled one,
// however the test's threads are scheduled.
constexpr std::nullopt_t kNoStall = std::nullopt;
// Only ends a wait for lines that a sound writer writes at once.
constexpr std::chrono::seconds kPatience{60};

// Room per stream as the program takes it (Console.cpp), where a test times the writer as shipped.
constexpr std::size_t kProgramRing = 64 * 1024;
constexpr std::size_t kProgramHeap = 1024 * 1024;

std::size_t indexOf(ConsoleStream stream) { return stream == ConsoleStream::Out ? 0 : 1; }
std::string tagOf(ConsoleStream stream) { return stream == ConsoleStream::Out ? "out:" : "err:"; }
double msOf(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
std::string msText(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", msOf(d));
  return text;
}

/// A console the test controls: records every write with its stream, and can stop taking
/// writes of a stream (as a pipe nobody reads) until resumed.
class TestConsole {
 public:
  ConsoleWriter::Sink sink() {
    return [this](ConsoleStream stream, std::string_view bytes) {
      const Clock::time_point entered = Clock::now();
      std::unique_lock<std::mutex> lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !paused_[indexOf(stream)]; });
      writes_.push_back((stream == ConsoleStream::Out ? "out:" : "err:") + std::string(bytes));
      times_.push_back(entered);
      changed_.notify_all();
    };
  }
  void pause() { pause(ConsoleStream::Out), pause(ConsoleStream::Err); }
  void pause(ConsoleStream stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_[indexOf(stream)] = true;
  }
  void resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_[0] = paused_[1] = false;
    changed_.notify_all();
  }
  /// Waits until the writer is inside its nth write.
  void waitForWrite(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return entered_ >= n; });
  }
  /// Waits until the console has taken n writes; false when the patience ran out first.
  bool waitForWritten(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return writes_.size() >= n; });
  }
  /// As waitForWritten, until deadline.
  bool waitForWrittenUntil(std::size_t n, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return writes_.size() >= n; });
  }
  /// Every write so far, tagged with its stream.
  std::vector<std::string> writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }
  /// When each write of writes() came to the console (before it was held, if it was).
  std::vector<Clock::time_point> times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }
  /// Every line written, tagged with its stream; fails on a write that is not whole lines.
  std::vector<std::string> lines() {
    std::vector<std::string> all;
    for (const std::string& w : writes()) {
      const std::string lineEnd = net::platform::kLineEnd;
      EXPECT_EQ(w.substr(w.size() - std::min(w.size(), lineEnd.size())), lineEnd) << w;
      std::size_t from = 4;
      for (std::size_t end; (end = w.find(lineEnd, from)) != std::string::npos; from = end + lineEnd.size())
        all.push_back(w.substr(0, 4) + w.substr(from, end - from));
    }
    return all;
  }


 private:
  std::vector<std::string> writes_;
  std::vector<Clock::time_point> times_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_[2] = {};
  int entered_ = 0;
};

TEST(ConsoleWriter, LinesOfBothStreamsArriveWholeAndInOrder) {
  TestConsole console;
  ConsoleWriter writer(console.sink(), 1024, 4096, kNoStall);
  const std::string longLine(1000, 'L');  // past a quarter of the ring: queued on the heap
  writer.line(ConsoleStream::Out, "one");
  writer.line(ConsoleStream::Err, "two");
  writer.line(ConsoleStream::Err, "");
  writer.line(ConsoleStream::Out, longLine);
  writer.line(ConsoleStream::Out, "three");
  writer.flush();
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{"out:one", "err:two", "err:", "out:" + longLine, "out:three"}));
}

TEST(ConsoleWriter, LinesThatCameWhileTheConsoleHeldAWriteLeaveInOneWritePerStream) {
  TestConsole console;
  ConsoleWriter writer(console.sink(), 1024, 4096, kNoStall);
  console.pause();
  writer.line(ConsoleStream::Err, "held");
  console.waitForWrite(1);
  for (const char* text : {"a", "b", "c"}) writer.line(ConsoleStream::Err, text);
  writer.line(ConsoleStream::Out, "d");
  console.resume();
  writer.flush();
  const std::string end = net::platform::kLineEnd;
  EXPECT_EQ(console.writes(), (std::vector<std::string>{"err:held" + end, "err:a" + end + "b" + end + "c" + end,
                                                      "out:d" + end}));
}

TEST(ConsoleWriter, LinesPastTheBoundAreDroppedWhileTheConsoleTakesNothingAndThenCounted) {
  TestConsole console;
  ConsoleWriter writer(console.sink(), 1024, 4096, kNoStall);
  console.pause();
  writer.line(ConsoleStream::Out, "before the pause");
  console.waitForWrite(1);
  // The writer waits on the console; none of these calls may wait with it.
  constexpr int kLines = 200;
  for (int i = 0; i < kLines; ++i) writer.line(i % 2 ? ConsoleStream::Err : ConsoleStream::Out, "line " + std::to_string(i));
  writer.line(ConsoleStream::Out, std::string(5000, 'x'));  // more than the heap may hold at once
  console.resume();
  writer.flush();
  writer.line(ConsoleStream::Err, "after");
  writer.flush();

  const std::vector<std::string> lines = console.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "out:before the pause");
  EXPECT_EQ(lines.back(), "err:after");
  // What the queue held came out in order: the first lines, up to where room ran out.
  std::size_t kept = 0;
  while (kept + 1 < lines.size() && lines[kept + 1] == (kept % 2 ? "err:line " : "out:line ") + std::to_string(kept))
    ++kept;
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, static_cast<std::size_t>(kLines));
  ASSERT_EQ(lines.size(), kept + 4) << testing::PrintToString(lines);
  // Each stream is told of its own lost lines: lines kept..kLines-1 alternate, and the long one was Out's.
  const std::size_t droppedErr = (kLines - kept + kept % 2) / 2;
  const std::size_t droppedOut = kLines - kept - droppedErr + 1;
  auto note = [](std::size_t n) { return "console: " + std::to_string(n) + (n == 1 ? " line" : " lines") +
                                         " dropped (the console was not taking them)"; };
  EXPECT_EQ(lines[kept + 1], "out:" + note(droppedOut));
  EXPECT_EQ(lines[kept + 2], "err:" + note(droppedErr));
}

TEST(ConsoleWriter, EachStreamsCountComesBeforeItsFirstLineThatFindsRoomAgain) {
  TestConsole console;
  ConsoleWriter writer(console.sink(), 256, 256, kNoStall);
  console.pause();
  writer.line(ConsoleStream::Out, "held");
  console.waitForWrite(1);
  writer.line(ConsoleStream::Out, std::string(300, 'x'));  // past the heap's bound: dropped
  writer.line(ConsoleStream::Err, "queued after the drop");
  console.resume();
  writer.line(ConsoleStream::Out, "after");
  writer.flush();
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"out:held", "err:queued after the drop",
                                                       "out:console: 1 line dropped (the console was not taking them)",
                                                       "out:after"}));
}

// A pipe nobody reads on one stream (`2>slow-pipe`, a harness that reads only standard output):
// the other stream's lines go on as they come, none dropped, and the stalled one's lines
// resume with their count once it takes them again.
TEST(ConsoleWriter, AStreamThatTakesNothingHoldsBackOnlyItsOwnLines) {
  for (ConsoleStream stalled : {ConsoleStream::Err, ConsoleStream::Out}) {
    const ConsoleStream flowing = stalled == ConsoleStream::Err ? ConsoleStream::Out : ConsoleStream::Err;
    const std::string stalledTag = stalled == ConsoleStream::Err ? "err:" : "out:";
    const std::string flowingTag = stalled == ConsoleStream::Err ? "out:" : "err:";
    SCOPED_TRACE("stalled " + stalledTag);
    TestConsole console;
    ConsoleWriter writer(console.sink(), 8192, 4096, std::chrono::milliseconds(20));
    console.pause(stalled);
    writer.line(stalled, "held");
    console.waitForWrite(1);
    // Once the held write has taken the stall time, the other stream stops waiting for it.
    writer.line(flowing, "first");
    ASSERT_TRUE(console.waitForWritten(1));
    // Far past the stalled stream's room; the flowing stream's fit in its own.
    constexpr int kStalled = 1000, kFlowing = 200;
    for (int i = 0; i < kStalled; ++i) {
      writer.line(stalled, "stalled " + std::to_string(i));
      if (i % (kStalled / kFlowing) == 0) writer.line(flowing, "flowing " + std::to_string(i / (kStalled / kFlowing)));
    }
    // Every line of the flowing stream reaches the console while the other still takes nothing.
    auto flowingLines = [&] {
      std::vector<std::string> lines;
      for (const std::string& line : console.lines())
        if (line.compare(0, 4, flowingTag) == 0) lines.push_back(line);
      return lines;
    };
    std::vector<std::string> expected{flowingTag + "first"};
    for (int i = 0; i < kFlowing; ++i) expected.push_back(flowingTag + "flowing " + std::to_string(i));
    for (std::size_t writes = 0; flowingLines().size() < expected.size() && console.waitForWritten(writes + 1);)
      writes = console.writes().size();
    EXPECT_EQ(flowingLines(), expected);
    EXPECT_FALSE(writer.flushWithin(std::chrono::milliseconds(1))) << "the stalled stream's lines are still queued";

    console.resume();
    writer.flush();
    std::vector<std::string> stalledLines;
    for (const std::string& line : console.lines())
      if (line.compare(0, 4, stalledTag) == 0) stalledLines.push_back(line.substr(4));
    ASSERT_GE(stalledLines.size(), 3u);
    EXPECT_EQ(stalledLines.front(), "held");
    std::size_t kept = 0;
    while (kept + 1 < stalledLines.size() && stalledLines[kept + 1] == "stalled " + std::to_string(kept)) ++kept;
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, static_cast<std::size_t>(kStalled));
    ASSERT_EQ(stalledLines.size(), kept + 2) << testing::PrintToString(stalledLines);
    EXPECT_EQ(stalledLines.back(), "console: " + std::to_string(kStalled - kept) + " lines dropped (the console was not taking them)");
    EXPECT_EQ(flowingLines(), expected) << "nothing more on the stream that flowed";
  }
}

// A write of the other stream that has not returned yet, though not for the stall time: the
// lines of this stream wait for it only until half their room is taken, so none is lost to
// a write that is merely slow.
TEST(ConsoleWriter, AStreamWaitsForTheOthersWriteOnlyUntilHalfItsRoomIsTaken) {
  TestConsole console;
  constexpr std::size_t kRing = 8192;
  ConsoleWriter writer(console.sink(), kRing, 4096, std::chrono::hours(1));
  console.pause(ConsoleStream::Err);
  writer.line(ConsoleStream::Err, "held");
  console.waitForWrite(1);
  // Just past half the room, records included; far less than all of it.
  const std::string text(100, 'o');
  const int lines = static_cast<int>(kRing / 2 / text.size()) + 1;
  for (int i = 0; i < lines; ++i) writer.line(ConsoleStream::Out, text);
  auto written = [&] {
    int n = 0;
    for (const std::string& line : console.lines()) n += line == "out:" + text;
    return n;
  };
  while (written() < lines && console.waitForWritten(console.writes().size() + 1)) {
  }
  EXPECT_EQ(written(), lines) << "lines of the flowing stream waited for the slow write";
  console.resume();
  writer.flush();
  EXPECT_EQ(console.lines().front(), "out:" + text) << "the slow write's line came first";
}

TEST(ConsoleWriter, ABoundedFlushGivesUpOnAConsoleThatTakesNothing) {
  TestConsole console;
  ConsoleWriter writer(console.sink(), 1024, 4096, ConsoleWriter::kStallTime);
  writer.line(ConsoleStream::Out, "taken");
  EXPECT_TRUE(writer.flushWithin(kPatience));
  console.pause();
  writer.line(ConsoleStream::Err, "held");
  EXPECT_FALSE(writer.flushWithin(std::chrono::milliseconds(20)));
  console.resume();
  EXPECT_TRUE(writer.flushWithin(kPatience));
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"out:taken", "err:held"}));
}

// "The lines that come within 10 ms of the first of them ... leave together, in one write"; "the
// log line of a response shows at most 10 ms after the response has left". The 10 ms start once
// the writer has the first line, after start: in every attempt the batch leaves no sooner, and
// holds a line queued before they could have ended. The other side is decided where no noise
// can cross it: a writer that gathers for 250 ms (or anything past 100 ms) cannot write within
// 100 ms of start in any attempt, while a sound one does in almost every attempt; an attempt
// this machine held up is made again.
TEST(ConsoleWriter, TheLinesOf10msFromTheFirstLeaveTogetherAfterThem) {
  constexpr milliseconds kGathering(10), kDecides(100);
  constexpr int kAttempts = 20;
  const std::string end = net::platform::kLineEnd;
  for (ConsoleStream stream : {ConsoleStream::Err, ConsoleStream::Out}) {
    SCOPED_TRACE(tagOf(stream));
    for (int attempt = 1;; ++attempt) {
      TestConsole console;
      ConsoleWriter writer(console.sink(), kProgramRing, kProgramHeap, kNoStall);
      const Clock::time_point start = Clock::now();
      writer.line(stream, "first");
      writer.line(stream, "second");
      const Clock::duration queued = Clock::now() - start;
      ASSERT_TRUE(console.waitForWritten(1));
      const Clock::duration left = console.times()[0] - start;
      EXPECT_GE(msOf(left), 10.0) << "the first line left before 10 ms of gathering";
      if (queued < kGathering) {
        EXPECT_EQ(console.writes()[0], tagOf(stream) + "first" + end + "second" + end)
            << "lines queued within " << msText(queued) << " of each other left apart";
      }
      if (left < kDecides) {
        testing::Test::RecordProperty(stream == ConsoleStream::Out ? "out_attempts" : "err_attempts", attempt);
        break;
      }
      ASSERT_LT(attempt, kAttempts) << "in every attempt the first line left 100 ms or more after it was queued, "
                                    << "the last time after " << msText(left);
    }
  }
}

// "(or until 16 KiB are queued) leave together": 16 lines of 1 KiB, line ends included, leave at
// once, in one write; 15 of them wait the 10 ms. The 16 are sent to a writer that gathers for an
// hour, so that their write can only come from the bytes queued, never from the time: a writer
// that waits for 48 KiB (or anything past 16 KiB) does not write them at all.
TEST(ConsoleWriter, LinesLeaveAtOnceWhen16KiBAreQueued) {
  constexpr std::size_t kBytes = 16384, kLines = 16;
  constexpr milliseconds kGathering(10);
  const std::string end = net::platform::kLineEnd;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < kLines; ++i) {
    std::string text = "line " + std::to_string(i) + " ";
    text.resize(kBytes / kLines - end.size(), 'x');
    texts.push_back(text);
  }
  struct Batch {
    std::string first;            // the first write
    Clock::duration left, queued;  // from start: its write, the test's last line queued
  };
  auto send = [&](std::size_t lines, milliseconds gathering = ConsoleWriter::kGatherTime) {
    TestConsole console;
    ConsoleWriter writer(console.sink(), kProgramRing, kProgramHeap, kNoStall, gathering);
    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < lines; ++i) writer.line(ConsoleStream::Err, texts[i]);
    const Clock::duration queued = Clock::now() - start;
    EXPECT_TRUE(console.waitForWritten(1));
    return Batch{console.writes().at(0), console.times().at(0) - start, queued};
  };
  auto expectAll = [&](const Batch& batch, std::size_t lines) {
    std::string all;
    for (std::size_t i = 0; i < lines; ++i) all += texts[i] + end;
    std::size_t written = 0;
    for (std::size_t at = 0; (at = batch.first.find(end, at)) != std::string::npos; at += end.size()) ++written;
    EXPECT_TRUE(batch.first == "err:" + all) << "the first write held " << batch.first.size() - 4 << " bytes in "
                                             << written << " lines, not " << all.size() << " in " << lines
                                             << "; it left after " << msText(batch.left);
  };

  // 15 KiB, records included (a few bytes a line), are fewer than 16 KiB: they wait.
  const Batch fewer = send(kLines - 1);
  EXPECT_GE(msOf(fewer.left), 10.0) << "15 KiB of lines left before 10 ms of gathering";
  if (fewer.queued < kGathering) expectAll(fewer, kLines - 1);

  // With an hour of gathering only the 16 KiB can let them leave: waiting for the gathering,
  // they would not be written within the test's patience.
  expectAll(send(kLines, std::chrono::hours(1)), kLines);
}

// With the streams in different places (`>out.log 2>slow-pipe`) the program gives its writer the
// stall time, ConsoleWriter::kStallTime (Console.cpp), and "a stream whose write has not returned
// for 100 ms ... no longer holds the other". The held write starts after start: in every attempt
// the other stream's line leaves no sooner than 100 ms after it. The other side: a writer that
// waits 2000 ms (or anything past 1000 ms) for a write cannot let the line leave within 1000 ms
// of start in any attempt, while one that waits 100 ms does in almost every attempt; an
// attempt this machine held up is made again.
TEST(ConsoleWriter, AWriteThatHasNotReturnedFor100msNoLongerHoldsTheOtherStream) {
  constexpr milliseconds kDecides(1000);
  constexpr int kAttempts = 20;
  const std::string end = net::platform::kLineEnd;
  for (ConsoleStream stalled : {ConsoleStream::Out, ConsoleStream::Err}) {
    const ConsoleStream flowing = stalled == ConsoleStream::Out ? ConsoleStream::Err : ConsoleStream::Out;
    SCOPED_TRACE("stalled " + tagOf(stalled));
    for (int attempt = 1;; ++attempt) {
      TestConsole console;
      ConsoleWriter writer(console.sink(), kProgramRing, kProgramHeap, ConsoleWriter::kStallTime);
      console.pause(stalled);
      const Clock::time_point start = Clock::now();
      writer.line(stalled, "held");
      console.waitForWrite(1);
      writer.line(flowing, "queued after");
      const bool came = console.waitForWrittenUntil(1, start + kDecides);
      if (came) {
        EXPECT_EQ(console.writes()[0], tagOf(flowing) + "queued after" + end);
        EXPECT_GE(msOf(console.times()[0] - start), 100.0) << "the line left before the other's write took 100 ms";
      }
      console.resume();
      writer.flush();
      const std::vector<std::string> lines = console.lines();
      EXPECT_EQ(std::count(lines.begin(), lines.end(), tagOf(stalled) + "held"), 1);
      EXPECT_EQ(std::count(lines.begin(), lines.end(), tagOf(flowing) + "queued after"), 1);
      if (came) {
        testing::Test::RecordProperty(stalled == ConsoleStream::Out ? "out_stalled_attempts" : "err_stalled_attempts",
                                      attempt);
        break;
      }
      ASSERT_LT(attempt, kAttempts) << "in every attempt the line waited 1000 ms or more for the other's write";
    }
  }
}

// The same promise when the stalled stream's line was still waiting to be written as the other
// stream's lines came: 16 KiB on the other stream make them leave at once, before the first
// stream's 10 ms of gathering end, so they wait behind its older line, and go on once its write
// has started and not returned for 100 ms. A writer told only when that write returns would
// hold them for as long as the console takes nothing: here, the test's patience.
TEST(ConsoleWriter, LinesWaitingBehindTheOthersOlderLineGoOnOnceItsWriteStalls) {
  constexpr std::size_t kLines = 16;
  const std::string end = net::platform::kLineEnd;
  std::string text(1024 - end.size(), 'e');
  for (int attempt = 0; attempt < 10; ++attempt) {
    TestConsole console;
    ConsoleWriter writer(console.sink(), kProgramRing, kProgramHeap, ConsoleWriter::kStallTime);
    console.pause(ConsoleStream::Out);
    writer.line(ConsoleStream::Out, "older");
    for (std::size_t i = 0; i < kLines; ++i) writer.line(ConsoleStream::Err, text);
    EXPECT_TRUE(console.waitForWritten(1)) << "the lines behind a stalled write were held, attempt " << attempt;
    console.resume();
    writer.flush();
    const std::vector<std::string> lines = console.lines();
    ASSERT_EQ(lines.size(), kLines + 1);
    EXPECT_EQ(lines.back(), "out:older");
    if (HasFailure()) return;
  }
}

}  // namespace
