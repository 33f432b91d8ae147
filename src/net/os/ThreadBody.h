#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace net::platform {

/// What a new thread runs: any callable, moved and never copied, so that it may own a
/// connection's socket. One that fits is kept inside the object, which startThread moves to
/// the top of the thread's own stack: the thread then holds no heap for it while it waits.
class ThreadBody {
 public:
  /// Room for a connection's socket, its peer and what serves it.
  static constexpr std::size_t kInlineBytes = 64;
  template <class F>
  static constexpr bool kFitsInline = sizeof(F) <= kInlineBytes && alignof(F) <= alignof(std::max_align_t) &&
                                      std::is_nothrow_move_constructible_v<F>;

  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, ThreadBody>>>
  ThreadBody(F&& f) {  // NOLINT: made from any callable, as a std::function is
    using Fn = std::decay_t<F>;
    if constexpr (kFitsInline<Fn>) {
      new (room_) Fn(std::forward<F>(f));
      calls_ = &kInline<Fn>;
    } else {
      new (room_) Fn*(new Fn(std::forward<F>(f)));
      calls_ = &kOnHeap<Fn>;
    }
  }
  ThreadBody(ThreadBody&& other) noexcept { take(other); }
  ThreadBody& operator=(ThreadBody&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  ~ThreadBody() { reset(); }

  void operator()() { calls_->run(room_); }

 private:
  struct Calls {
    void (*run)(void* room);
    void (*move)(void* from, void* to) noexcept;  // leaves from destroyed
    void (*destroy)(void* room) noexcept;
  };
  template <class Fn>
  static constexpr Calls kInline{
      [](void* room) { (*static_cast<Fn*>(room))(); },
      [](void* from, void* to) noexcept {
        new (to) Fn(std::move(*static_cast<Fn*>(from)));
        static_cast<Fn*>(from)->~Fn();
      },
      [](void* room) noexcept { static_cast<Fn*>(room)->~Fn(); }};
  template <class Fn>
  static constexpr Calls kOnHeap{
      [](void* room) { (**static_cast<Fn**>(room))(); },
      [](void* from, void* to) noexcept { new (to) Fn*(*static_cast<Fn**>(from)); },
      [](void* room) noexcept { delete *static_cast<Fn**>(room); }};

  void take(ThreadBody& other) noexcept {
    calls_ = other.calls_;
    if (calls_) calls_->move(other.room_, room_);
    other.calls_ = nullptr;
  }
  void reset() noexcept {
    if (calls_) calls_->destroy(room_);
    calls_ = nullptr;
  }

  alignas(std::max_align_t) unsigned char room_[kInlineBytes];
  const Calls* calls_ = nullptr;
};

}  // namespace net::platform
