#pragma once
// Latencies in a log-linear histogram: exact below 512 ns, then 256 buckets per power of two
// (within 0.4%), so that each load thread keeps its own in constant room and the threads'
// histograms add up to exactly the one a single thread would have made.

#include <cstdint>
#include <vector>

namespace load {

class Histogram {
 public:
  Histogram();
  void record(std::uint64_t ns);
  /// Adds another histogram's counts to this one.
  void merge(const Histogram& other);
  std::uint64_t count() const { return count_; }
  /// The sample of rank p * (count - 1) (0-based, rounded down), in µs; 0 when empty.
  double percentileUs(double p) const;

 private:
  std::vector<std::uint64_t> buckets_;
  std::uint64_t count_ = 0;
};

}  // namespace load
