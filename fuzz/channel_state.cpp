// The decoder of the gateway's channel state file. A state that decodes writes back to a text that decodes
// to a state with the same text.

#include "gateway/server/chat/channel_state.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "platform/json/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string first;
  try {
    first = platform::json::write(
        gateway::server::PersistedChannelState::from_json(platform::json::parse(fuzz::text_of(data, size)))
            .to_json());
  } catch (const platform::json::ParseError&) {
    return 0;
  } catch (const platform::json::DecodeError&) {
    return 0;
  }
  auto again = gateway::server::PersistedChannelState::from_json(platform::json::parse(first));
  FUZZ_CHECK(platform::json::write(again.to_json()) == first);
  return 0;
}
