// Stored memories and memory requests from outside (memories.json, chat and API payloads): each reader
// either refuses with a decoding error or gives a record that writes back to a value it reads again.

#include <cstddef>
#include <cstdint>

#include "fuzz.hpp"
#include "job/memory/records.hpp"
#include "platform/json/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = fuzz::json_of(data, size);
  if (!parsed) return 0;
  const platform::json::value& value = *parsed;
  fuzz::decode_or_refuse([&] {
    job::MemoryRecord record = job::MemoryRecord::from_json(value);
    (void)job::MemoryRecord::from_json(record.to_json());
  });
  return 0;
}
