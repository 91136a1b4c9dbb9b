// The daemon's task API records from outside (task creation bodies, a child's queued messages and event
// stream): each reader refuses with a decoding error or gives a record, and a record writes back.

#include <cstddef>
#include <cstdint>

#include "fuzz.hpp"
#include "platform/json/value.hpp"
#include "scrivel/tasks/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  // The same bytes as the data of a child's stream event, under both of its names.
  for (const char* name : {"tarnwick", "tarnwick.queued_messages.synchronized"}) {
    try {
      auto e = scrivel::ServerStreamEvent::from_event({std::string(name), std::string(text)});
      (void)e.to_event();
    } catch (const platform::Error&) {
    }
  }
  const auto parsed = fuzz::json_of(text);
  if (!parsed) return 0;
  const platform::json::value& value = *parsed;
  fuzz::decode_or_refuse([&] {
    auto request = scrivel::CreateTaskRequest::from_json(value);
    (void)request;
  });
  return 0;
}
