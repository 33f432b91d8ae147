#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace net {

/// A ring of bytes, taken once, that queues one stream's console lines in the order they come.
/// Each line is a record: its size and its place in the order of every stream's lines, then its
/// bytes, or a pointer to a heap copy of a long line, which the ring owns while it holds it.
/// Not locked: its owner locks.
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

  /// The place in the order of the oldest line queued. The ring must not be empty.
  std::uint64_t oldest() const;

  /// Queues text followed by end, as line number order; false when there is no room.
  bool pushInline(std::uint64_t order, std::string_view text, std::string_view end);
  /// Queues a line made with new[]; the ring owns it once this returns true.
  bool pushOnHeap(std::uint64_t order, char* line, std::size_t size);
  /// Takes the oldest run of inline lines that come before line number before, joined, into
  /// batch, or the oldest heap line alone into heapLine (with its size); records gets how many
  /// lines they were. The oldest line must come before before.
  void take(std::uint64_t before, std::string& batch, std::unique_ptr<char[]>& heapLine, std::size_t& heapSize,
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
