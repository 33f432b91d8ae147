#pragma once

#include <chrono>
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
/// in the order they came, so that no caller waits for the console. The lines that come within
/// a few milliseconds of each other leave together, in one write per stream. While the console
/// takes nothing, lines that find no room are dropped and counted per stream; before the first
/// line queued after them, each stream that lost lines gets a line that says how many.
class ConsoleWriter {
 public:
  using Sink = std::function<void(platform::ConsoleStream, std::string_view)>;

  /// How long the first line of a batch waits for others, and how many queued bytes make the
  /// batch leave at once: too little for a person watching to see.
  static constexpr std::chrono::milliseconds kGatherTime{10};
  static constexpr std::size_t kGatherBytes = 16 * 1024;

  /// ringBytes: room for lines, taken once here (a few bytes of each line go to its record).
  /// Lines longer than a quarter of it are copied to the heap instead, up to heapBytes queued.
  ConsoleWriter(Sink sink, std::size_t ringBytes, std::size_t heapBytes);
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
  /// The first line of a batch waits here for the others, or for a reason to leave at once.
  void gather(std::unique_lock<std::mutex>& lock);
  // The calls below run under mutex_; the queue calls return false when there is no room.
  bool queueInline(platform::ConsoleStream stream, std::string_view text, std::string_view end);
  bool queueOnHeap(platform::ConsoleStream stream, char* line, std::size_t size);
  /// Queues the note of each stream that lost lines, as long as there is room.
  void queueDroppedNotes();
  bool anyDropped() const { return dropped_[0] + dropped_[1] > 0; }

  void writeDirect(platform::ConsoleStream stream, std::string_view text) noexcept;

  const Sink sink_;
  const std::size_t heapBytes_;
  LineRing ring_;
  std::string batch_;  // the writer's own: lines on their way out

  std::mutex mutex_;
  std::condition_variable wake_;  // the first line of a batch, enough bytes, a flush, or stopping
  std::condition_variable done_;  // lines written, or the thread finished
  std::size_t heapQueued_ = 0;
  std::uint64_t queued_ = 0;      // records ever queued
  std::uint64_t written_ = 0;     // records ever written
  std::uint64_t lastNote_ = 0;    // queued_ once the latest note was queued
  std::uint64_t dropped_[2] = {};  // not yet told, of standard output and of standard error
  int flushing_ = 0;              // callers in flush: no gathering
  bool stopping_ = false;
  bool finished_ = false;         // the thread is done with the object
  bool direct_ = false;           // no thread: each caller writes its own line
};

}  // namespace net
