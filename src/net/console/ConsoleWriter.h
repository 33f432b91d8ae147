#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/console/LineRing.h"
#include "net/os/Platform.h"

namespace net {

/// Owns a bounded queue of console lines per stream (a LineRing each) and one thread per
/// stream that writes them out, so that no caller waits for the console and a stream that
/// takes nothing holds back only its own lines. The lines that come within a few
/// milliseconds of each other leave together, in one write per stream. While a stream takes
/// nothing, its lines that find no room are dropped and counted; before its first line
/// queued after them, it gets a line that says how many.
///
/// Order across the streams (a terminal or journal shows both): a stream's thread writes a
/// line only once the other stream's older lines are written, unless (where there is a stall
/// time) the other stream's write in progress is Stalled, or has lasted while this stream's
/// queue filled half its room. Per stream:
///   Idle     -> Gathering  a line is queued: waits up to the gathering time for others
///   Gathering -> Writing   the other stream has written its older lines, is Stalled, or is
///                          Writing while this queue is half full
///   Writing  -> Stalled    the write has taken kStallTime: the other stream stops waiting
///   Writing, Stalled -> Idle or Gathering   the console took the write
class ConsoleWriter {
 public:
  using Sink = std::function<void(platform::ConsoleStream, std::string_view)>;

  /// How long the first line of a batch waits for others, and how many queued bytes make the
  /// batch leave at once: too little for a person watching to see.
  static constexpr std::chrono::milliseconds kGatherTime{10};
  static constexpr std::size_t kGatherBytes = 16 * 1024;
  /// Past this, a write that has not returned is a console that takes nothing, not a slow one.
  static constexpr std::chrono::milliseconds kStallTime{100};

  /// ringBytes: room for lines of each stream, taken once here (a few bytes of each line go to
  /// its record). Lines longer than a quarter of it are copied to the heap instead, up to
  /// heapBytes queued per stream. stallTime: kStallTime, but none where both streams reach one
  /// console (a stall of one is a stall of both, and their order is kept whatever comes).
  /// gatherTime: kGatherTime; a test that must tell the bytes' release from the time's sets it
  /// far longer.
  ConsoleWriter(Sink sink, std::size_t ringBytes, std::size_t heapBytes,
                std::optional<std::chrono::milliseconds> stallTime,
                std::chrono::milliseconds gatherTime = kGatherTime);
  /// Waits until what is still queued is written and the threads have let go of the object.
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  /// Queues text and the line end. Never waits for the console, never throws, and takes no
  /// heap for a line that fits in the ring.
  void line(platform::ConsoleStream stream, std::string_view text) noexcept;
  /// Waits until the lines queued before the call are written, and the count of any dropped.
  void flush();
  /// As flush, for at most limit; false when lines were left unwritten then.
  bool flushWithin(std::chrono::milliseconds limit);

 private:
  /// One stream's queue and the state of its thread.
  struct Lane {
    Lane(platform::ConsoleStream s, std::size_t ringBytes) : stream(s), ring(ringBytes) {}
    const platform::ConsoleStream stream;
    LineRing ring;
    std::string batch;  // the thread's own: lines on their way out
    std::condition_variable wake;  // a first line, enough bytes, a flush, stopping, the other's write
    std::mutex directMutex;        // without a thread: one caller writes at a time
    std::size_t heapQueued = 0;
    std::uint64_t queued = 0;    // records ever queued
    std::uint64_t written = 0;   // records ever written
    std::uint64_t lastNote = 0;  // queued once the latest note was queued
    std::uint64_t dropped = 0;   // not yet told
    std::uint64_t writingFrom = 0;  // while writing: the order of the first line written
    std::chrono::steady_clock::time_point writingSince;
    bool writing = false;
    bool waitsForOther = false;  // waits for the other's older lines: its writes wake this thread
    bool finished = false;  // the thread is done with the object
    bool direct = false;    // no thread: each caller writes its own line
  };

  void run(Lane& lane, Lane& other);
  /// The first line of a batch waits here for the others, or for a reason to leave at once.
  void gather(std::unique_lock<std::mutex>& lock, Lane& lane);
  /// Waits until lane's oldest line may leave; returns the order its batch must stay before.
  std::uint64_t waitForOlderLines(std::unique_lock<std::mutex>& lock, Lane& lane, const Lane& other);
  /// flush, bounded when a deadline is given.
  bool flushUntil(std::optional<std::chrono::steady_clock::time_point> deadline);
  /// True when the lines queued on lane before target (queued counts) are written.
  static bool flushed(const Lane& lane, std::uint64_t target);
  // The calls below run under mutex_; the queue calls return false when there is no room.
  bool queueInline(Lane& lane, std::string_view text, std::string_view end);
  bool queueOnHeap(Lane& lane, char* line, std::size_t size);
  /// Queues the note that lane lost lines, if there is room.
  void queueDroppedNote(Lane& lane);

  void writeDirect(Lane& lane, std::string_view text) noexcept;
  Lane& laneOf(platform::ConsoleStream stream) { return stream == platform::ConsoleStream::Out ? out_ : err_; }

  const Sink sink_;
  const std::size_t heapBytes_;

  std::mutex mutex_;
  std::condition_variable done_;  // lines written, or a thread finished
  Lane out_;
  Lane err_;
  const std::optional<std::chrono::milliseconds> stallTime_;
  const std::chrono::milliseconds gatherTime_;
  std::uint64_t order_ = 0;  // lines ever queued, of both streams
  int flushing_ = 0;         // callers in flush: no gathering
  bool stopping_ = false;
};

}  // namespace net
