#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "net/console/LineRing.h"
#include "net/os/Platform.h"

namespace net {

/// Owns a bounded queue of console lines (a LineRing) and the one thread that writes them out,
/// in the order they came, so that no caller waits for the console. While the console takes nothing, lines
/// that find no room are dropped and counted; the first line queued after them says how many.
class ConsoleWriter {
 public:
  using Sink = std::function<void(platform::ConsoleStream, std::string_view)>;
  /// True when the sink would take a short line without waiting.
  using Ready = std::function<bool(platform::ConsoleStream)>;

  /// ringBytes: room for lines, taken once here (a few bytes of each line go to its record).
  /// Lines longer than a quarter of it are copied to the heap instead, up to heapBytes queued.
  /// A short line that finds nothing queued and the sink ready is written by its caller.
  ConsoleWriter(Sink sink, Ready ready, std::size_t ringBytes, std::size_t heapBytes);
  /// Waits until what is still queued is written and the thread has let go of the object.
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  /// Queues text and the line end. Never waits for the console, never throws, and takes no
  /// heap for a line that fits in the ring.
  void line(platform::ConsoleStream stream, std::string_view text) noexcept;
  /// Waits until the lines queued before the call are written, and the count of any dropped.
  void flush();

 private:
  void run();
  // The calls below run under mutex_; the queue calls return false when there is no room.
  bool writeNow(platform::ConsoleStream stream, std::string_view text, std::string_view end);
  /// Joins text and end in the ring, which must be empty, and hands them to the sink.
  void writeThroughRing(platform::ConsoleStream stream, std::string_view text, std::string_view end);
  bool queueInline(platform::ConsoleStream stream, std::string_view text, std::string_view end);
  bool queueOnHeap(platform::ConsoleStream stream, char* line, std::size_t size);
  void queueDroppedNote();

  void writeDirect(platform::ConsoleStream stream, std::string_view text) noexcept;

  const Sink sink_;
  const Ready ready_;
  const std::size_t heapBytes_;
  LineRing ring_;
  std::string batch_;  // the writer's own: lines on their way out

  std::mutex mutex_;
  std::condition_variable wake_;  // lines queued, or stopping
  std::condition_variable done_;  // lines written, or the thread finished
  std::size_t heapQueued_ = 0;
  std::uint64_t queued_ = 0;      // records ever queued
  std::uint64_t written_ = 0;     // records ever written
  std::uint64_t lastNote_ = 0;    // queued_ once the latest note was queued
  std::uint64_t dropped_ = 0;     // not yet told
  bool writing_ = false;          // the thread is in the sink
  bool stopping_ = false;
  bool finished_ = false;         // the thread is done with the object
  bool direct_ = false;           // no thread: each caller writes its own line
};

}  // namespace net
