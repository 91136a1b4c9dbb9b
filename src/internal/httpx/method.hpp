#pragma once
// The request methods of the HTTP toolkit and their texts.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/common.hpp"

namespace internal::httpx {

enum class Method : std::uint8_t { Get, Head, Post, Put, Delete, Connect, Options, Trace, Patch };

inline constexpr std::size_t kMethodCount = 9;

// Every method in declaration order; method sets and maps iterate in this order.
inline constexpr std::array<Method, kMethodCount> methods = {Method::Get,     Method::Head,   Method::Post,
                                                             Method::Put,     Method::Delete, Method::Connect,
                                                             Method::Options, Method::Trace,  Method::Patch};

// "GET", "HEAD", ...
std::string_view to_string(Method m);
// Appends the method's text to `sink`.
void output(Method m, std::string& sink);
// The platform server's method of the same position.
platform::http::Method to_http(Method m);
// From the platform server's method: the first eight by position, anything past them becomes Patch.
Method from_async_http(platform::http::Method m);
// Compares after mapping through from_async_http.
bool equal(Method a, platform::http::Method b);

}  // namespace internal::httpx
