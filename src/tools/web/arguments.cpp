#include "tools/web/arguments.hpp"

#include "platform/utf.hpp"

namespace tools::web {

namespace json = platform::json;

json::object text_and_count_schema(std::string_view text_key, std::string_view text_description,
                                   std::string_view count_key, std::string_view count_description,
                                   int minimum, int maximum) {
  json::object props;
  props[text_key] = json::object{{"type", "string"}, {"description", text_description}};
  json::object count;
  count["type"] = "integer";
  count["description"] = count_description;
  count["minimum"] = minimum;
  count["maximum"] = maximum;
  props[count_key] = std::move(count);
  json::object schema;
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = json::array{text_key};
  return schema;
}

TextArgument required_text(const json::value& args, std::string_view key) {
  const auto* obj = args.if_object();
  const json::value* v = obj ? obj->if_contains(key) : nullptr;
  const std::string name(key);
  if (!v || !v->is_string()) return {{}, "Error: '" + name + "' parameter is required"};
  TextArgument out{platform::utf::trimmed(std::string(v->get_string())), std::nullopt};
  if (out.text.empty()) out.error = "Error: '" + name + "' must not be blank";
  return out;
}

}  // namespace tools::web
