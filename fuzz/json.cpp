// JSON text from outside: the one parse entry and the compact and indented writers. A document that parses
// writes back to a text that parses to the same value, and writing that value again gives the same text.

#include "platform/json.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::json::value v;
  try {
    v = platform::json::parse(fuzz::text_of(data, size));
  } catch (const platform::json::ParseError&) {
    return 0;
  }
  std::string compact = platform::json::write(v);
  platform::json::value again = platform::json::parse(compact);
  FUZZ_CHECK(platform::json::write(again) == compact);
  FUZZ_CHECK(platform::json::write(platform::json::parse(platform::json::write_pretty(v))) == compact);
  return 0;
}
