// The YAML reader. A document it reads, written as JSON (which is YAML too), reads back as the same value.
// Runs are bounded by time: a hang is a finding (-timeout).

#include "internal/yamd/yaml.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<platform::json::value> doc;
  try {
    doc = internal::yamd::read_first_document(fuzz::text_of(data, size));
  } catch (const internal::yamd::YamlError&) {
    return 0;
  }
  if (!doc) return 0;
  std::string json = platform::json::write(*doc);
  std::optional<platform::json::value> again = internal::yamd::read_first_document(json);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(platform::json::write(*again) == json);
  return 0;
}
