// ThreadBody: a callable that is moved and never copied, run once and destroyed once, whether
// it is kept inside the body or on the heap.

#include "net/os/ThreadBody.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>

namespace {

using net::platform::ThreadBody;

/// Move-only, as a connection's socket is: counts its runs, and the end of the one live copy.
struct Probe {
  Probe(int& runs, int& ends) : runs(&runs), ends(&ends) {}
  Probe(Probe&& other) noexcept : runs(other.runs), ends(other.ends) { other.runs = other.ends = nullptr; }
  ~Probe() {
    if (ends) ++*ends;
  }
  int* runs;
  int* ends;
};

template <std::size_t Padding>
struct Callable {
  Probe probe;
  std::array<unsigned char, Padding> padding{};
  void operator()() { ++*probe.runs; }
};

template <class F>
void checkLifetime(bool keptInside) {
  EXPECT_EQ(ThreadBody::kFitsInline<F>, keptInside);
  int runs = 0, ends = 0, otherEnds = 0;
  {
    ThreadBody first(F{Probe(runs, ends)});
    ThreadBody second(std::move(first));
    ThreadBody third(F{Probe(runs, otherEnds)});
    third = std::move(second);
    EXPECT_EQ(otherEnds, 1) << "what a body held ends when another is moved into it";
    third = std::move(third);
    third();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ends, 0) << "moves ended the callable";
  }
  EXPECT_EQ(ends, 1) << "the callable ended other than once";
  EXPECT_EQ(otherEnds, 1);
}

TEST(ThreadBody, RunsOnceAndEndsOnceAfterMovesKeptInsideOrOnTheHeap) {
  {
    SCOPED_TRACE("kept inside");
    checkLifetime<Callable<8>>(true);
  }
  {
    SCOPED_TRACE("on the heap");
    checkLifetime<Callable<ThreadBody::kInlineBytes>>(false);
  }
}

}  // namespace
