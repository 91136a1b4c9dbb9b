// The YAML reader. A document it reads, written as JSON (which is YAML too), reads back as the same value.
// Runs are bounded by time: a hang is a finding (-timeout). The one exception: a key whose JSON form is over
// 1,024 characters is no implicit key to the YAML library, which refuses such a document by design (the
// product never reads its own JSON back as YAML). The JSON writer writes text as text allows, so strings that
// are not UTF-8 come back with U+FFFD, and two keys of one mapping that differ only in such bytes ("\xE7" and
// "\xAB") are written as one name twice, which the reader refuses as a duplicate key.

#include "internal/yamd/yaml.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "fuzz.hpp"
#include "platform/json/value.hpp"

namespace {

// Whether the JSON form of `v` is one the reader refuses by design: some key, written as JSON, is longer than
// the 1,024 characters an implicit key may have, or two keys of one object are written alike.
bool json_form_refused(const platform::json::value& v) {
  if (v.is_array()) {
    for (const auto& item : v.as_array())
      if (json_form_refused(item)) return true;
  } else if (v.is_object()) {
    std::set<std::string> written;
    for (const auto& [key, item] : v.as_object()) {
      std::string name = platform::json::write(platform::json::value(key));
      if (name.size() > 1024 || !written.insert(std::move(name)).second || json_form_refused(item))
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
    FUZZ_CHECK(json_form_refused(*doc));
    return 0;
  }
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(platform::json::write(*again) == json);
  return 0;
}
