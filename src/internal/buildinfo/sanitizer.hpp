#pragma once
// Whether this build runs under the address sanitizer, for the checks whose bounds it changes: it runs code
// several times slower, and its shadow memory counts in a process's resident size.

namespace internal::buildinfo {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define INTERNAL_BUILDINFO_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef INTERNAL_BUILDINFO_ADDRESS_SANITIZER
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace internal::buildinfo
