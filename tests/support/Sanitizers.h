#pragma once

// Built with a sanitizer, the tests and the program they run keep shadow memory for what they
// touch, and under ThreadSanitizer each thread's stack has 2 MiB more for its state.

#if defined(__SANITIZE_THREAD__)
#define ECHO_TEST_THREAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ECHO_TEST_THREAD_SANITIZED 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define ECHO_TEST_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ECHO_TEST_ADDRESS_SANITIZED 1
#endif
#endif

#ifdef ECHO_TEST_THREAD_SANITIZED
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif
#ifdef ECHO_TEST_ADDRESS_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = kThreadSanitized;
#endif
