#include "net/console/ConsoleWriter.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace net {

namespace {
// Room enough that the notes on dropped lines, one per stream, always fit in an emptied ring.
constexpr std::size_t kLeastRingBytes = 256;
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

std::size_t streamIndex(platform::ConsoleStream stream) { return stream == platform::ConsoleStream::Out ? 0 : 1; }
}  // namespace

ConsoleWriter::ConsoleWriter(Sink sink, std::size_t ringBytes, std::size_t heapBytes)
    : sink_(std::move(sink)),
      heapBytes_(heapBytes),
      ring_(std::max(ringBytes, kLeastRingBytes)) {
  batch_.reserve(ring_.capacity());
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
  const bool long_ = size > ring_.capacity() / 4;
  // A long line would crowd out many short ones: it waits on the heap. Copied before the lock
  // is taken; no room for it counts as no room in the queue.
  char* copy = nullptr;
  if (long_ && size <= heapBytes_ && (copy = new (std::nothrow) char[size]) != nullptr) {
    std::memcpy(copy, text.data(), text.size());
    std::memcpy(copy + text.size(), end.data(), end.size());
  }
  bool queued = false;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The writer sleeps until the first line of a batch comes, and gathers the rest unwoken.
    const bool first = ring_.empty();
    if (anyDropped()) queueDroppedNotes();
    if (!anyDropped()) queued = long_ ? copy && queueOnHeap(stream, copy, size) : queueInline(stream, text, end);
    if (!queued) ++dropped_[streamIndex(stream)];
    // Also after a drop: an idle writer then tells of it at once.
    wake = first || ring_.used() >= kGatherBytes;
  }
  if (wake) wake_.notify_one();
  if (!queued) delete[] copy;
}

void ConsoleWriter::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (direct_) return;
  const std::uint64_t target = queued_;
  ++flushing_;
  wake_.notify_one();
  done_.wait(lock, [&] { return !anyDropped() && written_ >= std::max(target, lastNote_); });
  --flushing_;
}

void ConsoleWriter::run() {
  platform::setThreadName("console");
  std::unique_lock<std::mutex> lock(mutex_);
  bool batchStarts = true;  // the next lines to write are the first of a batch
  for (;;) {
    // The console has taken everything queued: time to say what it missed.
    if (ring_.empty() && anyDropped()) queueDroppedNotes();
    if (ring_.empty()) {
      if (stopping_) {
        finished_ = true;  // the last this thread does with the object is to unlock it
        done_.notify_all();
        return;
      }
      wake_.wait(lock);
      batchStarts = true;
      continue;
    }
    // Lines queued while the last batch was being written have waited already.
    if (batchStarts) gather(lock);
    batchStarts = false;
    std::unique_ptr<char[]> heapLine;
    std::size_t heapSize = 0;
    std::uint64_t records = 0;
    const platform::ConsoleStream stream = ring_.take(batch_, heapLine, heapSize, records);
    lock.unlock();
    try {
      sink_(stream, heapLine ? std::string_view(heapLine.get(), heapSize) : std::string_view(batch_));
    } catch (...) {
      // Lines the console could not be given are lost; the next ones may fare better.
    }
    heapLine.reset();
    lock.lock();
    heapQueued_ -= heapSize;
    written_ += records;
    done_.notify_all();
  }
}

void ConsoleWriter::gather(std::unique_lock<std::mutex>& lock) {
  using std::chrono::steady_clock;
  const steady_clock::time_point deadline = steady_clock::now() + kGatherTime;
  while (flushing_ == 0 && !stopping_ && !anyDropped() && ring_.used() < kGatherBytes) {
    const steady_clock::duration left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return;
    platform::waitFor(wake_, lock, std::chrono::ceil<std::chrono::milliseconds>(left));
  }
}

bool ConsoleWriter::queueInline(platform::ConsoleStream stream, std::string_view text, std::string_view end) {
  if (!ring_.pushInline(stream, text, end)) return false;
  ++queued_;
  return true;
}

bool ConsoleWriter::queueOnHeap(platform::ConsoleStream stream, char* line, std::size_t size) {
  if (heapBytes_ - heapQueued_ < size || !ring_.pushOnHeap(stream, line, size)) return false;
  heapQueued_ += size;
  ++queued_;
  return true;
}

void ConsoleWriter::queueDroppedNotes() {
  // Each on the stream that lost the lines: a gap in an access log on its own file is marked there.
  for (platform::ConsoleStream stream : {platform::ConsoleStream::Out, platform::ConsoleStream::Err}) {
    std::uint64_t& dropped = dropped_[streamIndex(stream)];
    if (dropped == 0) continue;
    char note[128];
    const std::size_t length = formatDroppedNote(dropped, note);
    if (!queueInline(stream, {note, length}, platform::kLineEnd)) return;
    dropped = 0;
    lastNote_ = queued_;
  }
}

void ConsoleWriter::writeDirect(platform::ConsoleStream stream, std::string_view text) noexcept {
  const std::string_view end = platform::kLineEnd;
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    // The ring is idle without the thread: it puts a line that fits together for one write.
    if (text.size() + end.size() <= ring_.capacity()) {
      sink_(stream, ring_.joinAtStart(text, end));
      return;
    }
    std::string whole;
    whole.reserve(text.size() + end.size());
    whole.append(text).append(end);
    sink_(stream, whole);
  } catch (...) {
    // As in the thread: a line the console could not be given is lost.
  }
}

}  // namespace net
