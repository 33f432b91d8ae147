// Replaces every form of the global operator new and delete with one that counts. Each block
// carries its size in a header in front of it, so the unsized delete can count bytes too.

#include "leak/HeapCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Both counters are constant-initialized, so they are ready before dynamic initializers start
// allocating. They are atomic because blocks may be allocated and freed on different threads.
std::atomic<long long> blocks{0};
std::atomic<long long> bytes{0};

// Room for the size in front of the block that keeps the block as aligned as malloc's.
constexpr std::size_t kHeader = alignof(std::max_align_t);

// Gives the distance from the raw allocation to the block. Alignment 0, passed by the forms
// without one, gives kHeader; 64 gives 64, so a block behind the header is still 64-aligned. take
// and give must both use this, or free gets a wrong address.
std::size_t headerFor(std::size_t align) { return align > kHeader ? align : kHeader; }

void* take(std::size_t size, std::size_t align) {
  const std::size_t header = headerFor(align);
  void* raw = nullptr;
  if (align > kHeader) {
    // Alignments up to kHeader go to malloc, so posix_memalign gets only larger ones. It reports
    // failure by its return value, hence the explicit null.
    if (posix_memalign(&raw, align, header + size) != 0) raw = nullptr;
  } else {
    raw = std::malloc(header + size);
  }
  if (!raw) return nullptr;
  char* block = static_cast<char*>(raw) + header;
  // The size sits directly in front of the block, at the end of the header. For 100 bytes aligned
  // to 64, 164 are allocated, the block starts at raw + 64 and the counters grow by 1 and 100.
  reinterpret_cast<std::size_t*>(block)[-1] = size;
  blocks.fetch_add(1, std::memory_order_relaxed);
  bytes.fetch_add(static_cast<long long>(size), std::memory_order_relaxed);
  return block;
}

void* takeOrThrow(std::size_t size, std::size_t align) {
  // A zero-size request therefore counts as one byte.
  if (size == 0) size = 1;
  while (true) {
    if (void* p = take(size, align)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    // The handler may free memory, so the allocation is tried again until it succeeds, no handler
    // is installed, or the handler itself throws.
    handler();
  }
}

// The alignment must be the one the block was allocated with, since the raw address is worked out
// from it. Deleting null changes no count.
void give(void* block, std::size_t align) {
  if (!block) return;
  // Must be read before the free, which releases the header too.
  std::size_t size = reinterpret_cast<std::size_t*>(block)[-1];
  blocks.fetch_sub(1, std::memory_order_relaxed);
  bytes.fetch_sub(static_cast<long long>(size), std::memory_order_relaxed);
  std::free(static_cast<char*>(block) - headerFor(align));
}

}  // namespace

namespace testing_support {

HeapCounter::Live HeapCounter::live() {
  // The two loads are separate, so the pair is consistent only while no other thread allocates or
  // frees.
  return {blocks.load(std::memory_order_acquire), bytes.load(std::memory_order_acquire)};
}

}  // namespace testing_support

void* operator new(std::size_t size) { return takeOrThrow(size, 0); }
void* operator new[](std::size_t size) { return takeOrThrow(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return takeOrThrow(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return takeOrThrow(size, static_cast<std::size_t>(a)); }

// Calls take directly, so a failure returns null without running the new-handler.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return take(size ? size : 1, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return take(size ? size : 1, 0); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return take(size ? size : 1, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return take(size ? size : 1, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { give(p, 0); }
void operator delete[](void* p) noexcept { give(p, 0); }
// The size passed by the compiler is ignored; the header's is used, so sized and unsized deletes
// count alike.
void operator delete(void* p, std::size_t) noexcept { give(p, 0); }
void operator delete[](void* p, std::size_t) noexcept { give(p, 0); }
void operator delete(void* p, std::align_val_t a) noexcept { give(p, static_cast<std::size_t>(a)); }
void operator delete[](void* p, std::align_val_t a) noexcept { give(p, static_cast<std::size_t>(a)); }
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept { give(p, static_cast<std::size_t>(a)); }
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept { give(p, static_cast<std::size_t>(a)); }
void operator delete(void* p, const std::nothrow_t&) noexcept { give(p, 0); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { give(p, 0); }
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept { give(p, static_cast<std::size_t>(a)); }
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  give(p, static_cast<std::size_t>(a));
}
