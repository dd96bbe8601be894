#pragma once

// Whether this test program was built with a sanitizer. GCC defines __SANITIZE_*__, clang
// answers __has_feature.

#ifdef __has_feature
#define QUILLANE_HAS_FEATURE(x) __has_feature(x)
#else
#define QUILLANE_HAS_FEATURE(x) 0
#endif

namespace test_support {

#if defined(__SANITIZE_ADDRESS__) || QUILLANE_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || QUILLANE_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace test_support
