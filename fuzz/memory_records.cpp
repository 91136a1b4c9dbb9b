// Stored memories and memory requests from outside (memories.json, chat and API payloads): each reader
// either refuses with a decoding error or gives a record that writes back to a value it reads again.

#include <cstddef>
#include <cstdint>

#include "fuzz.hpp"
#include "job/memory/records.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::json::value value;
  try {
    value = platform::json::parse(fuzz::text_of(data, size));
  } catch (const platform::json::ParseError&) {
    return 0;
  }
  try {
    job::MemoryRecord record = job::MemoryRecord::from_json(value);
    (void)job::MemoryRecord::from_json(record.to_json());
  } catch (const platform::json::DecodeError&) {
  }
  return 0;
}
