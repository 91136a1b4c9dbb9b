// The YAML reader. A document it reads, written as JSON (which is YAML too), reads back as the same value.
// Runs are bounded by time: a hang is a finding (-timeout). The one exception: a key whose JSON form is over
// 1,024 characters is no implicit key to the YAML library, which refuses such a document by design (the
// product never reads its own JSON back as YAML).

#include "internal/yamd/yaml.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz.hpp"
#include "platform/json.hpp"

namespace {

// Whether some key of `v`, written as JSON, is longer than the 1,024 characters an implicit key may have.
bool has_overlong_key(const platform::json::value& v) {
  if (v.is_array()) {
    for (const auto& item : v.as_array())
      if (has_overlong_key(item)) return true;
  } else if (v.is_object()) {
    for (const auto& [key, item] : v.as_object()) {
      if (platform::json::write(platform::json::value(key)).size() > 1024 || has_overlong_key(item))
        return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<platform::json::value> doc;
  try {
    doc = internal::yamd::read_first_document(fuzz::text_of(data, size));
  } catch (const internal::yamd::YamlError&) {
    return 0;
  }
  if (!doc) return 0;
  std::string json = platform::json::write(*doc);
  std::optional<platform::json::value> again;
  try {
    again = internal::yamd::read_first_document(json);
  } catch (const internal::yamd::YamlError&) {
    FUZZ_CHECK(has_overlong_key(*doc));
    return 0;
  }
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(platform::json::write(*again) == json);
  return 0;
}
