// For tests: whether this build runs under ThreadSanitizer. The
// ThreadSanitizer build runs a test binary for its threaded tests; long or
// memory-hungry single-threaded checks skip there, since they run in the
// other builds.
#pragma once

namespace vorn::testutil {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

}  // namespace vorn::testutil

// Skips the current test in the ThreadSanitizer build.
#define VORN_SKIP_SINGLE_THREADED_UNDER_TSAN() \
  if (::vorn::testutil::kUnderThreadSanitizer) GTEST_SKIP() << "single-threaded; run in the other builds"
