// The splitter of the transports' and logins' URLs. A URL that splits, joined again from its origin and
// path, splits into the same parts.

#include "internal/httpx/uri.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  internal::httpx::Uri uri;
  try {
    uri = internal::httpx::Uri::parse(fuzz::text_of(data, size));
  } catch (const internal::httpx::InvalidUri&) {
    return 0;
  }
  FUZZ_CHECK(uri.path.starts_with("/"));
  internal::httpx::Uri again = internal::httpx::Uri::parse(uri.origin() + uri.path);
  FUZZ_CHECK(again.scheme == uri.scheme && again.authority == uri.authority && again.path == uri.path);
  return 0;
}
