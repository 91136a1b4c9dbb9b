// The run input keys that name a job run's starter attachments, read from a JSON document that comes from
// a chat intake: both readers take any document without raising, return all or nothing, and the merged
// keys read back as what was merged.

#include <cstddef>
#include <cstdint>

#include "fuzz.hpp"
#include "gateway/server/attachments/starter_attachments.hpp"
#include "job/proposal/intake.hpp"
#include "platform/json/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::json_of(data, size);
  if (!input) return 0;
  auto requested = gateway::server::starter_attachments_from_input(input);
  auto entries = gateway::server::materialized_starter_attachments_from_input(input);
  for (const char* key : {"message_id", "channel_id", "account_id"}) {
    auto field = gateway::server::intake_string_field(input, key);
    FUZZ_CHECK(!field || !field->empty());
  }
  for (const auto& a : requested) (void)gateway::server::feishu_resource_type_for_attachment(a);
  boost::json::value merged =
      gateway::server::merge_materialized_starter_attachments_into_input(input, "/w", entries);
  FUZZ_CHECK(gateway::server::materialized_starter_attachments_from_input(merged) == entries);
  return 0;
}
