/*
 * Queues lines as records in a circular byte buffer: pushes append at start_ + used_, and take
 * removes from start_ in the same order. A push checks the room for the whole record first, so a
 * refused line leaves the ring untouched. put and copyOut hide the wrap at the buffer's end, so
 * the other queue methods work with plain offsets.
 */
#include "net/console/LineRing.h"

#include <algorithm>
#include <cstring>

namespace net {

namespace {
// Records start at multiples of this, so a heap line's pointer sits aligned in the ring, where
// leak checkers see it.
constexpr std::size_t kAlign = 8;

// Rounds up: 13 becomes 16, and 16 stays 16.
std::size_t aligned(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }
}  // namespace

/// What the ring keeps in front of each line: its place in the order, its size, and whether
/// the bytes follow (inline) or a pointer to a heap copy does.
struct LineRing::Record {
  std::uint64_t order;
  std::uint32_t size;
  std::uint32_t onHeap;
};

// bytes_ is declared before ring_, so it is set by the time the allocation reads it. Being a
// multiple of kAlign, it keeps records aligned after a wrap too.
LineRing::LineRing(std::size_t bytes) : bytes_(aligned(bytes)), ring_(new char[bytes_]) {
  static_assert(sizeof(Record) % kAlign == 0, "a record's header keeps the ring aligned");
}

LineRing::~LineRing() {
  std::string batch;
  std::unique_ptr<char[]> heapLine;
  std::size_t heapSize = 0;
  // Each call takes at least the oldest record, so the loop ends; a heap line is freed by the next
  // take or when heapLine goes out of scope.
  std::uint64_t records = 0;
  while (!empty()) take(oldest() + 1, batch, heapLine, heapSize, records);
}

std::uint64_t LineRing::oldest() const {
  Record record{};
  copyOut(start_, &record, sizeof record);
  return record.order;
}

bool LineRing::pushInline(std::uint64_t order, std::string_view text, std::string_view end) {
  const std::size_t size = text.size() + end.size();
  if (bytes_ - used_ < sizeof(Record) + aligned(size)) return false;
  const Record record{order, static_cast<std::uint32_t>(size), 0};
  put(&record, sizeof record);
  put(text.data(), text.size());
  put(end.data(), end.size());
  // Counts the padding without writing it: a 13-byte line adds 16 for the record, 13 for its bytes
  // and 3 here, 32 in all.
  used_ += aligned(size) - size;
  return true;
}

bool LineRing::pushOnHeap(std::uint64_t order, char* line, std::size_t size) {
  // Only the pointer is stored, so a heap line takes 24 bytes here whatever its length.
  if (bytes_ - used_ < sizeof(Record) + aligned(sizeof line)) return false;
  const Record record{order, static_cast<std::uint32_t>(size), 1};
  put(&record, sizeof record);
  put(&line, sizeof line);
  used_ += aligned(sizeof line) - sizeof line;
  return true;
}

void LineRing::take(std::uint64_t before, std::string& batch, std::unique_ptr<char[]>& heapLine,
                    std::size_t& heapSize, std::uint64_t& records) {
  batch.clear();
  heapLine.reset();
  heapSize = 0;
  records = 0;
  while (used_ > 0) {
    Record record{};
    copyOut(start_, &record, sizeof record);
    if (record.order >= before || (records > 0 && record.onHeap)) break;
    std::size_t payload;
    if (record.onHeap) {
      char* line = nullptr;
      copyOut(start_ + sizeof record, &line, sizeof line);
      heapLine.reset(line);
      heapSize = record.size;
      payload = aligned(sizeof line);
    } else {
      const std::size_t old = batch.size();
      batch.resize(old + record.size);
      copyOut(start_ + sizeof record, &batch[old], record.size);
      payload = aligned(record.size);
    }
    start_ = (start_ + sizeof record + payload) % bytes_;
    used_ -= sizeof record + payload;
    ++records;
    if (record.onHeap) break;
  }
}

std::string_view LineRing::joinAtStart(std::string_view text, std::string_view end) {
  // Starting at 0 keeps the result in one piece. used_ stays 0, so the next push overwrites the
  // bytes the returned view shows.
  start_ = 0;
  if (!text.empty()) std::memcpy(ring_.get(), text.data(), text.size());
  std::memcpy(ring_.get() + text.size(), end.data(), end.size());
  return {ring_.get(), text.size() + end.size()};
}

void LineRing::put(const void* data, std::size_t size) {
  // An empty view may hold a null pointer, which memcpy must not get.
  if (size == 0) return;
  const std::size_t at = (start_ + used_) % bytes_;
  const std::size_t first = std::min(size, bytes_ - at);
  std::memcpy(ring_.get() + at, data, first);
  if (size > first) std::memcpy(ring_.get(), static_cast<const char*>(data) + first, size - first);
  used_ += size;
}

void LineRing::copyOut(std::size_t at, void* data, std::size_t size) const {
  if (size == 0) return;
  // Callers add the record's size to start_, which can pass the end.
  at %= bytes_;
  const std::size_t first = std::min(size, bytes_ - at);
  std::memcpy(data, ring_.get() + at, first);
  if (size > first) std::memcpy(static_cast<char*>(data) + first, ring_.get(), size - first);
}

}  // namespace net
