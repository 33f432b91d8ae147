#include "net/console/ConsoleWriter.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace net {

namespace {
// Room enough that the note on dropped lines always fits in an emptied ring.
constexpr std::size_t kLeastRingBytes = 256;
// The longest line a caller writes itself: a pipe or terminal that polls writable takes this
// much without waiting.
constexpr std::size_t kWriteNowBytes = 512;
// Records start at multiples of this, so a heap line's pointer sits aligned in the ring, where
// leak checkers see it.
constexpr std::size_t kAlign = 8;

std::size_t aligned(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

/// "console: N lines dropped (...)" into out, which holds 128 bytes; returns its length.
/// Put together without the heap, as the lines are.
std::size_t formatDroppedNote(std::uint64_t count, char* out) {
  std::size_t length = 0;
  auto add = [&](std::string_view part) {
    std::memcpy(out + length, part.data(), part.size());
    length += part.size();
  };
  add("console: ");
  char digits[24];
  std::size_t n = 0;
  for (std::uint64_t rest = count; n == 0 || rest != 0; rest /= 10) digits[n++] = static_cast<char>('0' + rest % 10);
  while (n > 0) out[length++] = digits[--n];
  add(count == 1 ? " line" : " lines");
  add(" dropped (the console was not taking them)");
  return length;
}
}  // namespace

/// What the ring keeps in front of each line: its size, its stream, and whether the bytes
/// follow (inline) or a pointer to a heap copy does.
struct ConsoleWriter::Record {
  std::uint32_t size;
  std::uint8_t stream;
  std::uint8_t onHeap;
};

ConsoleWriter::ConsoleWriter(Sink sink, Ready ready, std::size_t ringBytes, std::size_t heapBytes)
    : sink_(std::move(sink)),
      ready_(std::move(ready)),
      ringBytes_(aligned(std::max(ringBytes, kLeastRingBytes))),
      heapBytes_(heapBytes),
      ring_(new char[ringBytes_]) {
  static_assert(sizeof(Record) % kAlign == 0, "a record's header keeps the ring aligned");
  batch_.reserve(ringBytes_);
  // Without a thread to be had, each line is written as it comes, as best it can be.
  direct_ = !platform::startThread([this] { run(); });
}

ConsoleWriter::~ConsoleWriter() {
  if (direct_) return;
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_one();
  done_.wait(lock, [&] { return finished_; });
}

void ConsoleWriter::line(platform::ConsoleStream stream, std::string_view text) noexcept {
  if (direct_) {
    writeDirect(stream, text);
    return;
  }
  const std::string_view end = platform::kLineEnd;
  const std::size_t size = text.size() + end.size();
  const bool long_ = size > ringBytes_ / 4;
  // A long line would crowd out many short ones: it waits on the heap. Copied before the lock
  // is taken; no room for it counts as no room in the queue.
  char* copy = nullptr;
  if (long_ && size <= heapBytes_ && (copy = new (std::nothrow) char[size]) != nullptr) {
    std::memcpy(copy, text.data(), text.size());
    std::memcpy(copy + text.size(), end.data(), end.size());
  }
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Waking the thread for each line would cost more than the write.
    if (!long_ && writeNow(stream, text, end)) return;
    if (dropped_ > 0) queueDroppedNote();
    if (dropped_ == 0) queued = long_ ? copy && queueOnHeap(stream, copy, size) : queueInline(stream, text, end);
    if (!queued) ++dropped_;
  }
  // Also after a drop: an idle writer then tells of it at once.
  wake_.notify_one();
  if (!queued) delete[] copy;
}

void ConsoleWriter::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (direct_) return;
  const std::uint64_t target = queued_;
  done_.wait(lock, [&] { return dropped_ == 0 && written_ >= std::max(target, lastNote_); });
}

void ConsoleWriter::run() {
  platform::setThreadName("console");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The console has taken everything queued: time to say what it missed.
    if (used_ == 0 && dropped_ > 0) queueDroppedNote();
    if (used_ == 0) {
      if (stopping_) {
        finished_ = true;  // the last this thread does with the object is to unlock it
        done_.notify_all();
        return;
      }
      wake_.wait(lock);
      continue;
    }
    std::unique_ptr<char[]> heapLine;
    std::size_t heapSize = 0;
    std::uint64_t records = 0;
    const platform::ConsoleStream stream = take(heapLine, heapSize, records);
    writing_ = true;
    lock.unlock();
    try {
      sink_(stream, heapLine ? std::string_view(heapLine.get(), heapSize) : std::string_view(batch_));
    } catch (...) {
      // Lines the console could not be given are lost; the next ones may fare better.
    }
    heapLine.reset();
    lock.lock();
    writing_ = false;
    heapQueued_ -= heapSize;
    written_ += records;
    done_.notify_all();
  }
}

bool ConsoleWriter::writeNow(platform::ConsoleStream stream, std::string_view text, std::string_view end) {
  const std::size_t size = text.size() + end.size();
  // Only behind nothing: a line never overtakes one that waits or is being written.
  if (size > std::min(kWriteNowBytes, ringBytes_) || used_ > 0 || writing_ || dropped_ > 0 || !ready_(stream))
    return false;
  start_ = 0;
  writeThroughRing(stream, text, end);
  return true;
}

void ConsoleWriter::writeThroughRing(platform::ConsoleStream stream, std::string_view text, std::string_view end) {
  // The empty ring puts the line together for one write.
  if (!text.empty()) std::memcpy(ring_.get(), text.data(), text.size());
  std::memcpy(ring_.get() + text.size(), end.data(), end.size());
  try {
    sink_(stream, {ring_.get(), text.size() + end.size()});
  } catch (...) {
    // As in the thread: a line the console could not be given is lost.
  }
}

bool ConsoleWriter::queueInline(platform::ConsoleStream stream, std::string_view text, std::string_view end) {
  const std::size_t size = text.size() + end.size();
  if (ringBytes_ - used_ < sizeof(Record) + aligned(size)) return false;
  const Record record{static_cast<std::uint32_t>(size), static_cast<std::uint8_t>(stream), 0};
  put(&record, sizeof record);
  put(text.data(), text.size());
  put(end.data(), end.size());
  used_ += aligned(size) - size;
  ++queued_;
  return true;
}

bool ConsoleWriter::queueOnHeap(platform::ConsoleStream stream, char* line, std::size_t size) {
  if (ringBytes_ - used_ < sizeof(Record) + aligned(sizeof line) || heapBytes_ - heapQueued_ < size) return false;
  const Record record{static_cast<std::uint32_t>(size), static_cast<std::uint8_t>(stream), 1};
  put(&record, sizeof record);
  put(&line, sizeof line);
  used_ += aligned(sizeof line) - sizeof line;
  heapQueued_ += size;
  ++queued_;
  return true;
}

void ConsoleWriter::queueDroppedNote() {
  char note[128];
  const std::size_t length = formatDroppedNote(dropped_, note);
  if (!queueInline(platform::ConsoleStream::Out, {note, length}, platform::kLineEnd)) return;
  dropped_ = 0;
  lastNote_ = queued_;
}

void ConsoleWriter::put(const void* data, std::size_t size) {
  if (size == 0) return;
  const std::size_t at = (start_ + used_) % ringBytes_;
  const std::size_t first = std::min(size, ringBytes_ - at);
  std::memcpy(ring_.get() + at, data, first);
  if (size > first) std::memcpy(ring_.get(), static_cast<const char*>(data) + first, size - first);
  used_ += size;
}

void ConsoleWriter::copyOut(std::size_t at, void* data, std::size_t size) const {
  if (size == 0) return;
  at %= ringBytes_;
  const std::size_t first = std::min(size, ringBytes_ - at);
  std::memcpy(data, ring_.get() + at, first);
  if (size > first) std::memcpy(static_cast<char*>(data) + first, ring_.get(), size - first);
}

platform::ConsoleStream ConsoleWriter::take(std::unique_ptr<char[]>& heapLine, std::size_t& heapSize,
                                            std::uint64_t& records) {
  batch_.clear();
  Record first{};
  copyOut(start_, &first, sizeof first);
  while (used_ > 0) {
    Record record{};
    copyOut(start_, &record, sizeof record);
    if (record.stream != first.stream || (records > 0 && record.onHeap)) break;
    std::size_t payload;
    if (record.onHeap) {
      char* line = nullptr;
      copyOut(start_ + sizeof record, &line, sizeof line);
      heapLine.reset(line);
      heapSize = record.size;
      payload = aligned(sizeof line);
    } else {
      const std::size_t old = batch_.size();
      batch_.resize(old + record.size);
      copyOut(start_ + sizeof record, &batch_[old], record.size);
      payload = aligned(record.size);
    }
    start_ = (start_ + sizeof record + payload) % ringBytes_;
    used_ -= sizeof record + payload;
    ++records;
    if (record.onHeap) break;
  }
  return static_cast<platform::ConsoleStream>(first.stream);
}

void ConsoleWriter::writeDirect(platform::ConsoleStream stream, std::string_view text) noexcept {
  const std::string_view end = platform::kLineEnd;
  std::lock_guard<std::mutex> lock(mutex_);
  // The ring is idle without the thread.
  if (text.size() + end.size() <= ringBytes_) {
    writeThroughRing(stream, text, end);
    return;
  }
  try {
    std::string whole;
    whole.reserve(text.size() + end.size());
    whole.append(text).append(end);
    sink_(stream, whole);
  } catch (...) {
    // As in the thread: a line the console could not be given is lost.
  }
}

}  // namespace net
