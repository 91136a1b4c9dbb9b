#pragma once
// A request target ("/path?a=1&b=x%20y") split into its path and its percent-decoded query parameters.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct Target {
  std::string path;                                        // as written, without the query
  std::vector<std::pair<std::string, std::string>> query;  // decoded names and values, in their order
};

// Nothing when the target is not an origin-form target (a path beginning with "/", an optional query).
std::optional<Target> split_target(std::string_view target);

// Every byte other than an ASCII letter, digit, "-", ".", "_" and "~" as "%XX" (upper-case hex), so an
// inserted value can add neither a path segment nor a query parameter.
std::string percent_encode(std::string_view value);

}  // namespace platform
