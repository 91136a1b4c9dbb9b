// The task server's wire records from outside (posted messages, registration answers): each reader refuses
// with a decoding error or gives a record.

#include <cstddef>
#include <cstdint>

#include "fuzz.hpp"
#include "platform/json.hpp"
#include "scrivel/tasks/server_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::json::value value;
  try {
    value = platform::json::parse(fuzz::text_of(data, size));
  } catch (const platform::json::ParseError&) {
    return 0;
  }
  try {
    (void)scrivel::CreateMessageRequest::from_json(value);
  } catch (const platform::json::DecodeError&) {
  }
  try {
    (void)scrivel::RegisterRequest::from_json(value);
  } catch (const platform::json::DecodeError&) {
  }
  try {
    (void)scrivel::RegisterResponse::from_json(value);
  } catch (const platform::json::DecodeError&) {
  }
  return 0;
}
