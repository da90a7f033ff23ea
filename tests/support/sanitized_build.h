// Which sanitizer this build runs under, for the few tests that must know: gcc
// announces it with __SANITIZE_*__, clang through __has_feature.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANE_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define ORVANE_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ORVANE_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define ORVANE_TEST_TSAN 1
#endif
