// The task server's wire records from outside (posted messages, registration answers): each reader refuses
// with a decoding error or gives a record.

#include <cstddef>
#include <cstdint>

#include "cmd/server/records.hpp"
#include "fuzz.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::json::value value;
  try {
    value = platform::json::parse(fuzz::text_of(data, size));
  } catch (const platform::json::ParseError&) {
    return 0;
  }
  try {
    (void)cmd::server::CreateMessageRequest::from_json(value);
  } catch (const platform::json::DecodeError&) {
  }
  try {
    (void)cmd::server::RegisterRequest::from_json(value);
  } catch (const platform::json::DecodeError&) {
  }
  try {
    (void)cmd::server::RegisterResponse::from_json(value);
  } catch (const platform::json::DecodeError&) {
  }
  return 0;
}
