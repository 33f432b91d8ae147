#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/os/Platform.h"

namespace net {

/// A ring of bytes, taken once, that queues console lines in the order they come. Each line is
/// a record: its size and stream, then its bytes, or a pointer to a heap copy of a long line,
/// which the ring owns while it holds it. Not locked: its owner locks.
class LineRing {
 public:
  /// Room for at least the given bytes, with a few of each line going to its record.
  explicit LineRing(std::size_t bytes);
  /// Frees heap lines still queued.
  ~LineRing();
  LineRing(const LineRing&) = delete;
  LineRing& operator=(const LineRing&) = delete;

  std::size_t capacity() const { return bytes_; }
  bool empty() const { return used_ == 0; }
  /// Bytes the queued lines take, records included.
  std::size_t used() const { return used_; }

  /// Queues text followed by end; false when there is no room.
  bool pushInline(platform::ConsoleStream stream, std::string_view text, std::string_view end);
  /// Queues a line made with new[]; the ring owns it once this returns true.
  bool pushOnHeap(platform::ConsoleStream stream, char* line, std::size_t size);
  /// Takes the oldest run of inline lines of one stream, joined, into batch, or the oldest
  /// heap line alone into heapLine (with its size). Returns their stream; records gets how
  /// many lines they were. The ring must not be empty.
  platform::ConsoleStream take(std::string& batch, std::unique_ptr<char[]>& heapLine, std::size_t& heapSize,
                               std::uint64_t& records);
  /// Joins text and end at the start of the empty ring, for a caller that writes them with one
  /// call; the ring stays empty.
  std::string_view joinAtStart(std::string_view text, std::string_view end);

 private:
  struct Record;
  void put(const void* data, std::size_t size);
  void copyOut(std::size_t at, void* data, std::size_t size) const;

  const std::size_t bytes_;
  const std::unique_ptr<char[]> ring_;
  std::size_t start_ = 0;  // offset of the oldest record
  std::size_t used_ = 0;
};

}  // namespace net
