/*
 * Builds the argument schema of a web tool and reads the required text back from a call, returning
 * a bad value as an error in the result instead of throwing.
 */
#include "tools/web/arguments.hpp"

#include "platform/text/utf.hpp"
#include "tools/arguments/arguments.hpp"

namespace tools::web {

namespace json = platform::json;

json::object text_and_count_schema(std::string_view text_key, std::string_view text_description,
                                   std::string_view count_key, std::string_view count_description,
                                   int minimum, int maximum) {
  json::object props;
  props[text_key] = arguments::property("string", text_description);
  json::object count = arguments::property("integer", count_description);
  count["minimum"] = minimum;
  count["maximum"] = maximum;
  props[count_key] = std::move(count);
  return arguments::object_schema(std::move(props), json::array{text_key});
}

TextArgument required_text(const json::value& args, std::string_view key) {
  const json::value* v = arguments::member(args, key);
  const std::string name(key);
  // A number or null under the key gets the same answer as a missing key.
  if (!v || !v->is_string()) return {{}, "Error: '" + name + "' parameter is required"};
  TextArgument out{platform::utf::trimmed(std::string(v->get_string())), std::nullopt};
  // Tested after trimming, so a text of spaces alone is refused just like an empty one.
  if (out.text.empty()) out.error = "Error: '" + name + "' must not be blank";
  return out;
}

}  // namespace tools::web
