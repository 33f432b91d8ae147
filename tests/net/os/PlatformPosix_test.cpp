// platform::startThread on this system: each thread runs with the stack the README states,
// or the system's least where that is more, and the stacks of ended threads do not stay.

#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "net/os/Platform.h"
#include "support/Sanitizers.h"
#include "support/ThreadStacks.h"

namespace {

// "Each byte-echo thread has a 32 KiB stack": the README's figure.
constexpr std::size_t kReadmeStackBytes = 32 * 1024;
// Only ends a wait for a thread that never runs.
constexpr std::chrono::seconds kPatience{30};

std::size_t systemLeastStack() {
  long least = ::sysconf(_SC_THREAD_STACK_MIN);
  return least > 0 ? static_cast<std::size_t>(least) : PTHREAD_STACK_MIN;
}

std::size_t roundedToPages(std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

/// The size of the stack mapping the calling thread runs on, below a one-page guard: the
/// stack the C library was given and what the thread was handed at its top. 0 when none holds it.
std::size_t ownStackBytes() {
  // The frame's own address: AddressSanitizer may keep a local in a stack of its own.
  const auto at = reinterpret_cast<unsigned long>(__builtin_frame_address(0));
  const unsigned long pageKiB = static_cast<unsigned long>(::sysconf(_SC_PAGESIZE)) / 1024;
  for (const MappedStack& stack : threadStacks("self"))
    if (stack.start <= at && at < stack.end && stack.guardKiB == pageKiB) return stack.kiB * 1024;
  return 0;
}

TEST(PlatformPosix, EachStartedThreadRunsWithTheStatedStackOrTheSystemsLeast) {
  // Where the system's least is more, the least and a page for what the thread is handed.
  const std::size_t expected = std::max(kReadmeStackBytes, roundedToPages(systemLeastStack() + 1));
  // One after another: a later thread may run on the stack an earlier one left.
  for (int i = 0; i < 3; ++i) {
    auto stack = std::make_shared<std::promise<std::size_t>>();
    std::future<std::size_t> size = stack->get_future();
    ASSERT_TRUE(net::platform::startThread([stack] { stack->set_value(ownStackBytes()); })) << "thread " << i;
    ASSERT_EQ(size.wait_for(kPatience), std::future_status::ready) << "thread " << i << " never ran";
    if (kThreadSanitized)
      EXPECT_GT(size.get(), expected) << "thread " << i;
    else
      EXPECT_EQ(size.get(), expected) << "thread " << i << "; the system's least is " << systemLeastStack();
  }
}

/// Thread stacks mapped in this process, live or kept, each below a one-page guard (a
/// sanitizer's own regions may look like stacks with larger ones).
int mappedStacks() {
  const unsigned long pageKiB = static_cast<unsigned long>(::sysconf(_SC_PAGESIZE)) / 1024;
  int stacks = 0;
  for (const MappedStack& stack : threadStacks("self")) stacks += stack.guardKiB == pageKiB;
  return stacks;
}

// A burst of connections, then quiet: the stacks of its ended threads are let go but for the
// few kept for the next threads, where the C library would keep up to 40 MiB of them.
TEST(PlatformPosix, TheStacksOfABurstOfThreadsAreLetGoOnceTheyEnd) {
  constexpr int kBurst = 400;
  constexpr int kMostStaying = 32;  // the program keeps a few for the next threads
  std::mutex lock;
  std::condition_variable changed;
  int running = 0;
  bool go = false;
  for (int i = 0; i < kBurst; ++i)
    ASSERT_TRUE(net::platform::startThread([&] {
      std::unique_lock<std::mutex> held(lock);
      ++running;
      changed.notify_all();
      changed.wait(held, [&] { return go; });
      --running;
      changed.notify_all();
    })) << "thread " << i;
  {
    std::unique_lock<std::mutex> held(lock);
    ASSERT_TRUE(changed.wait_for(held, kPatience, [&] { return running == kBurst; })) << running << " threads ran";
  }
  ASSERT_GE(mappedStacks(), kBurst) << "the stacks of the running threads are not seen in /proc/self/maps";
  {
    std::unique_lock<std::mutex> held(lock);
    go = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(held, kPatience, [&] { return running == 0; })) << running << " threads left";
  }
  // An ended thread's stack is let go once the thread has exited, which a later thread's end
  // finds: a few more threads, one after another, until every one of the burst has exited.
  int stacks = mappedStacks();
  for (int i = 0; i < 1000 && stacks > kMostStaying; ++i) {
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> done = ended->get_future();
    ASSERT_TRUE(net::platform::startThread([ended] { ended->set_value(); }));
    ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
    stacks = mappedStacks();
  }
  EXPECT_LE(stacks, kMostStaying) << "stacks still mapped after the burst";
}

}  // namespace
