// Reply bodies from a gateway as the client reads them: the response frame and each reply record the
// subcommands decode. A record that reads writes back to a value that reads again.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "gateway/client/client.hpp"
#include "gateway/client/payloads.hpp"
#include "platform/json/value.hpp"

namespace {

template <class T>
void round_trip(const boost::json::value& value) {
  fuzz::decode_or_refuse([&] {
    auto record = T::from_json(value, {});
    (void)T::from_json(record.to_json(), {});
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  auto outcome = gateway::client::read_response(text, "id");
  const auto* frame = std::get_if<gateway::protocol::ResponseFrame>(&outcome);
  if (frame == nullptr || !frame->payload) return 0;
  const auto& value = *frame->payload;
  using namespace gateway::client;
  round_trip<JobsListPayload>(value);
  round_trip<JobPayload>(value);
  round_trip<JobMutationPayload>(value);
  round_trip<JobRunsPayload>(value);
  round_trip<JobRunDetails>(value);
  round_trip<RunsListPayload>(value);
  round_trip<RunInfo>(value);
  round_trip<ChannelsListPayload>(value);
  round_trip<ChannelMutationPayload>(value);
  return 0;
}
