// The task server's wire records from outside (posted messages, registration answers): each reader refuses
// with a decoding error or gives a record.

#include <cstddef>
#include <cstdint>

#include "fuzz.hpp"
#include "platform/json/value.hpp"
#include "scrivel/tasks/server_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = fuzz::json_of(data, size);
  if (!parsed) return 0;
  const platform::json::value& value = *parsed;
  fuzz::decode_or_refuse([&] { (void)scrivel::CreateMessageRequest::from_json(value); });
  fuzz::decode_or_refuse([&] { (void)scrivel::RegisterRequest::from_json(value); });
  fuzz::decode_or_refuse([&] { (void)scrivel::RegisterResponse::from_json(value); });
  return 0;
}
