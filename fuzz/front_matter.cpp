// Markdown with YAML front matter (skill and rule files). Splitting never fails and loses nothing after the
// opening delimiter; a document that parses, written out again as front matter (its keys as JSON) and body,
// parses to the same keys and body, unless one of its keys, written as JSON, is longer than the 1024
// characters YAML allows an implicit key.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "internal/yamd/yamd.hpp"
#include "internal/yamd/yaml.hpp"
#include "platform/json/value.hpp"

namespace {

// Whether a key anywhere in the value is longer than YAML's bound on an implicit key once written as JSON.
bool has_long_key(const platform::json::value& v) {
  if (const auto* o = v.if_object()) {
    for (const auto& member : *o) {
      if (platform::json::write(platform::json::value(member.key())).size() > 1024 ||
          has_long_key(member.value()))
        return true;
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& item : *a)
      if (has_long_key(item)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  auto [front, body] = internal::yamd::tokenize_markdown_with_yaml_front_matter(text);
  FUZZ_CHECK(front.size() + body.size() <= text.size() + 1);
  internal::yamd::Document doc;
  try {
    doc = internal::yamd::parse(text);
  } catch (const internal::yamd::YamlError&) {
    return 0;
  }
  if (doc.front_matter.empty()) return 0;
  std::string keys = platform::json::write(doc.front_matter);
  internal::yamd::Document again;
  try {
    again = internal::yamd::parse("---\n" + keys + "\n---\n" + doc.body);
  } catch (const internal::yamd::YamlError&) {
    FUZZ_CHECK(has_long_key(doc.front_matter));
    return 0;
  }
  FUZZ_CHECK(platform::json::write(again.front_matter) == keys);
  FUZZ_CHECK(again.body == doc.body);
  return 0;
}
