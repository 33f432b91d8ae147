/*
 * Counts nanosecond latencies in a fixed array of buckets whose width doubles with each power of
 * two, and reads percentiles back by walking it. One pair of functions maps a value to its bucket
 * and a bucket to its middle value, so the two must change together.
 */
#include "Histogram.h"

namespace load {

namespace {

constexpr unsigned kBits = 8;  // bits kept below the leading one
constexpr unsigned kMaxShift = 31;  // up to 2^40 ns, about 18 minutes
constexpr std::size_t kBuckets = (kMaxShift + 2) << kBits;

std::size_t bucketOf(std::uint64_t ns) {
  if (ns >= (std::uint64_t{1} << (kMaxShift + kBits + 1))) ns = (std::uint64_t{1} << (kMaxShift + kBits + 1)) - 1;
  // The | 1 gives zero a leading bit, since __builtin_clzll is undefined for 0.
  unsigned msb = 63 - static_cast<unsigned>(__builtin_clzll(ns | 1));
  if (msb <= kBits) return static_cast<std::size_t>(ns);
  unsigned shift = msb - kBits;
  // For 1000, msb is 9 and shift 1, so the bucket is 256 + 500 = 756; valueOf(756) turns it back
  // into 1000.5.
  return (static_cast<std::size_t>(shift) << kBits) + static_cast<std::size_t>(ns >> shift);
}

/// The middle of the values a bucket holds.
double valueOf(std::size_t bucket) {
  if (bucket < (std::size_t{2} << kBits)) return static_cast<double>(bucket);
  std::size_t shift = (bucket >> kBits) - 1;
  std::uint64_t low = static_cast<std::uint64_t>(bucket - (shift << kBits)) << shift;
  return static_cast<double>(low) + static_cast<double>((std::uint64_t{1} << shift) - 1) / 2;
}

}  // namespace

Histogram::Histogram() : buckets_(kBuckets, 0) {}

void Histogram::record(std::uint64_t ns) {
  ++buckets_[bucketOf(ns)];
  ++count_;
}

void Histogram::merge(const Histogram& other) {
  for (std::size_t i = 0; i < kBuckets; ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
}

double Histogram::percentileUs(double p) const {
  if (count_ == 0) return 0;
  auto rank = static_cast<std::uint64_t>(p * static_cast<double>(count_ - 1));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    seen += buckets_[i];
    // With 100 samples and p = 0.99 the rank is 98, so the walk stops at the bucket holding the
    // 99th smallest.
    if (seen > rank) return valueOf(i) / 1000.0;
  }
  return valueOf(kBuckets - 1) / 1000.0;
}

}  // namespace load
