// Runtime event bodies that clients post: any JSON text gives one normalised record per raw event, each with
// its thirteen members, the fixed source, a non-empty kind, lane and status, and the raw value unchanged.

#include <cstddef>
#include <cstdint>

#include "fuzz.hpp"
#include "platform/json/value.hpp"
#include "scrivel/runtime/events.hpp"

namespace json = platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = fuzz::json_of(data, size);
  if (!parsed) return 0;
  const platform::json::value& body = *parsed;
  auto raw = scrivel::runtime_raw_events(body);
  auto records = scrivel::runtime_event_records("s/1", "/b", body, 7);
  FUZZ_CHECK(records.size() == raw.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& record = records[i].as_object();
    FUZZ_CHECK(record.size() == 13);
    FUZZ_CHECK(record.at("source") == "tarnwick-native-runtime-events");
    FUZZ_CHECK(record.at("raw_event") == raw[i]);
    FUZZ_CHECK(!record.at("kind").as_string().empty());
    FUZZ_CHECK(!record.at("lane").as_string().empty());
    FUZZ_CHECK(!record.at("status").as_string().empty());
    FUZZ_CHECK(record.at("id").as_string().starts_with("tarnwick-s_1-"));
  }
  return 0;
}
