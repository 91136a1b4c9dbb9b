/*
 * Builds schema objects and looks up members of JSON values, answering nullptr or nothing when the
 * shape does not fit.
 */
#include "tools/arguments/arguments.hpp"

namespace tools::arguments {

namespace json = platform::json;

json::object property(std::string_view type, std::string_view description) {
  json::object o;
  o["type"] = type;
  o["description"] = description;
  return o;
}

json::object object_schema(json::object properties, json::array required) {
  json::object o;
  o["type"] = "object";
  o["properties"] = std::move(properties);
  o["required"] = std::move(required);
  return o;
}

const json::value* member(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

std::optional<std::string> text(const json::value& args, std::string_view key) {
  const auto* v = member(args, key);
  // A missing key, a non-object `args` and a value such as 5 or null give the same empty result,
  // so callers cannot tell them apart.
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace tools::arguments
