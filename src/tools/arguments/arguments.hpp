#pragma once
// What the tools share about their arguments: the JSON schema the model is shown, and reading the object
// the model sends back.

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace tools::arguments {

// One argument in a tool's schema: {"type": type, "description": description}. Further keywords ("default",
// "enum", "minimum", ...) are added by the caller after these two.
platform::json::object property(std::string_view type, std::string_view description);

// A tool's arguments schema: {"type": "object", "properties": properties, "required": required}.
platform::json::object object_schema(platform::json::object properties, platform::json::array required);

// The member `key` of `v` (a tool's arguments, or a JSON answer a tool read), or nullptr when `v` is no
// object or has no such member.
const platform::json::value* member(const platform::json::value& v, std::string_view key);

// A text argument: present only as a JSON string (an empty string is present).
std::optional<std::string> text(const platform::json::value& args, std::string_view key);

// Decodes the arguments into `out` with its strict reader: the failure text "Invalid arguments: <what the
// reader found>", or nothing when they decoded.
template <class Params>
std::optional<std::string> decode(const platform::json::value& args, Params& out) {
  try {
    out = Params::from_json(args);
  } catch (const platform::json::DecodeError& e) {
    return "Invalid arguments: " + e.decode_text();
  }
  return std::nullopt;
}

}  // namespace tools::arguments
