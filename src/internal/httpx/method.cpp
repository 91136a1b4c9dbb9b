/*
 * Converts between the two method enums by numeric position alone, so their first eight entries
 * must stay in the same order.
 */
#include "internal/httpx/method.hpp"

namespace internal::httpx {

std::string_view to_string(Method m) { return platform::http::method_text(to_http(m)); }

void output(Method m, std::string& sink) { sink.append(to_string(m)); }

platform::http::Method to_http(Method m) {
  return static_cast<platform::http::Method>(static_cast<std::uint8_t>(m));
}

Method from_async_http(platform::http::Method m) {
  auto index = static_cast<std::uint8_t>(m);
  // Patch is 8, so 7 stays Trace while 8 and above become Patch.
  if (index >= static_cast<std::uint8_t>(Method::Patch)) return Method::Patch;
  return static_cast<Method>(index);
}

bool equal(Method a, platform::http::Method b) { return a == from_async_http(b); }

}  // namespace internal::httpx
