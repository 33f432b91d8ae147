#pragma once

#include <cstddef>

namespace testing_support {

/// Counts the heap blocks and bytes held through the global operator new of this program
/// (its replacements live in HeapCounter.cpp, linked only into the leak tests).
class HeapCounter {
 public:
  struct Live {
    long long blocks = 0;
    long long bytes = 0;
    bool operator==(const Live& o) const { return blocks == o.blocks && bytes == o.bytes; }
  };
  /// What is allocated and not yet freed, over all threads.
  static Live live();
};

}  // namespace testing_support
