#pragma once
// The arguments of the web tools: one required text (the URL, the query) and an optional bounded count.

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace tools::web {

// The argument schema: the required string `text_key` and the integer `count_key` from `minimum` to
// `maximum`, each with its description.
platform::json::object text_and_count_schema(std::string_view text_key, std::string_view text_description,
                                             std::string_view count_key, std::string_view count_description,
                                             int minimum, int maximum);

struct TextArgument {
  std::string text;  // trimmed
  // "Error: '<key>' parameter is required" (missing or no string) or "Error: '<key>' must not be blank".
  std::optional<std::string> error;
};

TextArgument required_text(const platform::json::value& args, std::string_view key);

}  // namespace tools::web
