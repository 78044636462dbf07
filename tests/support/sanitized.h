// sanitized.h - whether the tests run under AddressSanitizer, so that long sweeps can take fewer
// points there.
#ifndef VEDIZ32_TESTS_SUPPORT_SANITIZED_H
#define VEDIZ32_TESTS_SUPPORT_SANITIZED_H

namespace vt {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace vt

#endif  // VEDIZ32_TESTS_SUPPORT_SANITIZED_H
