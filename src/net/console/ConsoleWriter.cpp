#include "net/console/ConsoleWriter.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace net {

namespace {
// Room enough that the note on dropped lines always fits in an emptied ring.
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

}  // namespace

ConsoleWriter::ConsoleWriter(Sink sink, std::size_t ringBytes, std::size_t heapBytes,
                             std::optional<std::chrono::milliseconds> stallTime, std::chrono::milliseconds gatherTime)
    : sink_(std::move(sink)),
      heapBytes_(heapBytes),
      out_(platform::ConsoleStream::Out, std::max(ringBytes, kLeastRingBytes)),
      err_(platform::ConsoleStream::Err, std::max(ringBytes, kLeastRingBytes)),
      stallTime_(stallTime),
      gatherTime_(gatherTime) {
  for (Lane* lane : {&out_, &err_}) {
    Lane* other = lane == &out_ ? &err_ : &out_;
    lane->batch.reserve(lane->ring.capacity());
    // Without a thread to be had, each line of the stream is written as it comes, as best it can be.
    lane->direct = !platform::startThread([this, lane, other] { run(*lane, *other); });
  }
}

ConsoleWriter::~ConsoleWriter() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  out_.wake.notify_one();
  err_.wake.notify_one();
  done_.wait(lock, [&] { return (out_.direct || out_.finished) && (err_.direct || err_.finished); });
}

void ConsoleWriter::line(platform::ConsoleStream stream, std::string_view text) noexcept {
  Lane& lane = laneOf(stream);
  if (lane.direct) {
    writeDirect(lane, text);
    return;
  }
  const std::string_view end = platform::kLineEnd;
  const std::size_t size = text.size() + end.size();
  const bool long_ = size > lane.ring.capacity() / 4;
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
    // The thread sleeps until the first line of a batch comes, and gathers the rest unwoken.
    const bool first = lane.ring.empty();
    // Once lines are dropped, the next are too until the console has taken all that waits: a
    // gap then gets one note, not a note before each line that found a little room.
    if (lane.dropped > 0 && first) queueDroppedNote(lane);
    if (lane.dropped == 0) queued = long_ ? copy && queueOnHeap(lane, copy, size) : queueInline(lane, text, end);
    if (!queued) ++lane.dropped;
    // Also after a drop: an idle thread then tells of it at once.
    wake = first || lane.ring.used() >= kGatherBytes;
  }
  if (wake) lane.wake.notify_one();
  if (!queued) delete[] copy;
}

bool ConsoleWriter::flushed(const Lane& lane, std::uint64_t target) {
  return lane.direct || (lane.dropped == 0 && lane.written >= std::max(target, lane.lastNote));
}

void ConsoleWriter::flush() { flushUntil(std::nullopt); }

bool ConsoleWriter::flushWithin(std::chrono::milliseconds limit) {
  return flushUntil(std::chrono::steady_clock::now() + limit);
}

bool ConsoleWriter::flushUntil(std::optional<std::chrono::steady_clock::time_point> deadline) {
  using std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t outTarget = out_.queued, errTarget = err_.queued;
  ++flushing_;
  out_.wake.notify_one();
  err_.wake.notify_one();
  bool done;
  while (!(done = flushed(out_, outTarget) && flushed(err_, errTarget))) {
    if (!deadline) {
      done_.wait(lock);
      continue;
    }
    const steady_clock::duration left = *deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) break;
    platform::waitFor(done_, lock, std::chrono::ceil<std::chrono::milliseconds>(left));
  }
  --flushing_;
  return done;
}

void ConsoleWriter::run(Lane& lane, Lane& other) {
  platform::setThreadName(lane.stream == platform::ConsoleStream::Out ? "console out" : "console err");
  std::unique_lock<std::mutex> lock(mutex_);
  bool batchStarts = true;  // the next lines to write are the first of a batch
  for (;;) {
    // The console has taken everything queued: time to say what it missed.
    if (lane.ring.empty() && lane.dropped > 0) queueDroppedNote(lane);
    if (lane.ring.empty()) {
      if (stopping_) {
        lane.finished = true;  // the last this thread does with the object is to unlock it
        done_.notify_all();
        return;
      }
      lane.wake.wait(lock);
      batchStarts = true;
      continue;
    }
    // Lines queued while the last batch was being written have waited already.
    if (batchStarts) gather(lock, lane);
    batchStarts = false;
    const std::uint64_t before = waitForOlderLines(lock, lane, other);
    std::unique_ptr<char[]> heapLine;
    std::size_t heapSize = 0;
    std::uint64_t records = 0;
    lane.writingFrom = lane.ring.oldest();
    lane.ring.take(before, lane.batch, heapLine, heapSize, records);
    lane.writing = true;
    lane.writingSince = std::chrono::steady_clock::now();
    // The other stream may wait for these lines with no time set: from now on it times this write.
    if (other.waitsForOther) other.wake.notify_one();
    lock.unlock();
    try {
      sink_(lane.stream, heapLine ? std::string_view(heapLine.get(), heapSize) : std::string_view(lane.batch));
    } catch (...) {
      // Lines the console could not be given are lost; the next ones may fare better.
    }
    heapLine.reset();
    lock.lock();
    lane.writing = false;
    lane.heapQueued -= heapSize;
    lane.written += records;
    done_.notify_all();
    if (other.waitsForOther) other.wake.notify_one();
  }
}

void ConsoleWriter::gather(std::unique_lock<std::mutex>& lock, Lane& lane) {
  using std::chrono::steady_clock;
  const steady_clock::time_point deadline = steady_clock::now() + gatherTime_;
  while (flushing_ == 0 && !stopping_ && lane.dropped == 0 && lane.ring.used() < kGatherBytes) {
    const steady_clock::duration left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return;
    platform::waitFor(lane.wake, lock, std::chrono::ceil<std::chrono::milliseconds>(left));
  }
}

std::uint64_t ConsoleWriter::waitForOlderLines(std::unique_lock<std::mutex>& lock, Lane& lane, const Lane& other) {
  using std::chrono::steady_clock;
  constexpr std::uint64_t kNone = UINT64_MAX;
  for (;;) {
    // Every line queued on the other stream from now on comes after all of this one's.
    std::uint64_t otherOldest = kNone;
    std::optional<steady_clock::duration> stalledIn;
    if (other.writing) {
      if (stallTime_) {
        // Stalled, or slow enough to cost this stream lines: its lines wait alone.
        stalledIn = other.writingSince + *stallTime_ - steady_clock::now();
        if (*stalledIn <= steady_clock::duration::zero() || lane.ring.used() >= lane.ring.capacity() / 2) return kNone;
      }
      otherOldest = other.writingFrom;
    } else if (!other.ring.empty()) {
      otherOldest = other.ring.oldest();  // it writes them within the gathering time
    }
    if (lane.ring.oldest() < otherOldest) return otherOldest;
    lane.waitsForOther = true;
    if (stalledIn) platform::waitFor(lane.wake, lock, std::chrono::ceil<std::chrono::milliseconds>(*stalledIn));
    else lane.wake.wait(lock);
    lane.waitsForOther = false;
  }
}

bool ConsoleWriter::queueInline(Lane& lane, std::string_view text, std::string_view end) {
  if (!lane.ring.pushInline(order_, text, end)) return false;
  ++order_;
  ++lane.queued;
  return true;
}

bool ConsoleWriter::queueOnHeap(Lane& lane, char* line, std::size_t size) {
  if (heapBytes_ - lane.heapQueued < size || !lane.ring.pushOnHeap(order_, line, size)) return false;
  lane.heapQueued += size;
  ++order_;
  ++lane.queued;
  return true;
}

void ConsoleWriter::queueDroppedNote(Lane& lane) {
  // On the stream that lost the lines: a gap in an access log on its own file is marked there.
  char note[128];
  const std::size_t length = formatDroppedNote(lane.dropped, note);
  if (!queueInline(lane, {note, length}, platform::kLineEnd)) return;
  lane.dropped = 0;
  lane.lastNote = lane.queued;
}

void ConsoleWriter::writeDirect(Lane& lane, std::string_view text) noexcept {
  const std::string_view end = platform::kLineEnd;
  std::lock_guard<std::mutex> lock(lane.directMutex);
  try {
    // The ring is idle without the thread: it puts a line that fits together for one write.
    if (text.size() + end.size() <= lane.ring.capacity()) {
      sink_(lane.stream, lane.ring.joinAtStart(text, end));
      return;
    }
    std::string whole;
    whole.reserve(text.size() + end.size());
    whole.append(text).append(end);
    sink_(lane.stream, whole);
  } catch (...) {
    // As in the thread: a line the console could not be given is lost.
  }
}

}  // namespace net
