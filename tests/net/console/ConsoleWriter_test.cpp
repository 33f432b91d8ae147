#include "net/console/ConsoleWriter.h"
#include "net/os/Platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

using net::ConsoleWriter;
using net::platform::ConsoleStream;

namespace {

/// A console the test controls: records every write with its stream, and can stop taking
/// writes (as a pipe nobody reads) until resumed.
class TestConsole {
 public:
  ConsoleWriter::Sink sink() {
    return [this](ConsoleStream stream, std::string_view bytes) {
      std::unique_lock<std::mutex> lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !paused_; });
      writes.push_back((stream == ConsoleStream::Out ? "out:" : "err:") + std::string(bytes));
    };
  }
  void pause() {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = true;
  }
  void resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = false;
    changed_.notify_all();
  }
  /// Waits until the writer is inside its nth write.
  void waitForWrite(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return entered_ >= n; });
  }
  /// Every line written, tagged with its stream; fails on a write that is not whole lines.
  std::vector<std::string> lines() {
    std::vector<std::string> all;
    for (const std::string& w : writes) {
      const std::string lineEnd = net::platform::kLineEnd;
      EXPECT_EQ(w.substr(w.size() - std::min(w.size(), lineEnd.size())), lineEnd) << w;
      std::size_t from = 4;
      for (std::size_t end; (end = w.find(lineEnd, from)) != std::string::npos; from = end + lineEnd.size())
        all.push_back(w.substr(0, 4) + w.substr(from, end - from));
    }
    return all;
  }

  std::vector<std::string> writes;  // read once the writer has been flushed

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_ = false;
  int entered_ = 0;
};

TEST(ConsoleWriter, LinesOfBothStreamsArriveWholeAndInOrder) {
  TestConsole console;
  ConsoleWriter writer(console.sink(), 1024, 4096);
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
  ConsoleWriter writer(console.sink(), 1024, 4096);
  console.pause();
  writer.line(ConsoleStream::Err, "held");
  console.waitForWrite(1);
  for (const char* text : {"a", "b", "c"}) writer.line(ConsoleStream::Err, text);
  writer.line(ConsoleStream::Out, "d");
  console.resume();
  writer.flush();
  const std::string end = net::platform::kLineEnd;
  EXPECT_EQ(console.writes, (std::vector<std::string>{"err:held" + end, "err:a" + end + "b" + end + "c" + end,
                                                      "out:d" + end}));
}

TEST(ConsoleWriter, LinesPastTheBoundAreDroppedWhileTheConsoleTakesNothingAndThenCounted) {
  TestConsole console;
  ConsoleWriter writer(console.sink(), 1024, 4096);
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

TEST(ConsoleWriter, TheCountComesBeforeTheFirstLineThatFindsRoomAgain) {
  TestConsole console;
  ConsoleWriter writer(console.sink(), 256, 256);
  console.pause();
  writer.line(ConsoleStream::Out, "held");
  console.waitForWrite(1);
  writer.line(ConsoleStream::Out, std::string(300, 'x'));  // past the heap's bound: dropped
  writer.line(ConsoleStream::Err, "queued after the drop");
  console.resume();
  writer.flush();
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"out:held", "out:console: 1 line dropped (the console was not taking them)",
                                                       "err:queued after the drop"}));
}

}  // namespace
