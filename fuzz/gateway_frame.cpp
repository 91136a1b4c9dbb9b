// Gateway RPC bodies from outside: the frame reader, the connect parameters and the stored chat-session
// entries. A frame that reads writes back to a value that reads as a frame of the same kind.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "gateway/protocol/frames.hpp"
#include "gateway/server/core/sessions.hpp"
#include "platform/json/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = fuzz::json_of(data, size);
  if (!parsed) return 0;
  const platform::json::value& value = *parsed;
  try {
    gateway::protocol::GatewayFrame frame = gateway::protocol::parse_frame(value);
    boost::json::value written = std::visit([](const auto& f) { return f.to_json(); }, frame);
    FUZZ_CHECK(gateway::protocol::parse_frame(written).index() == frame.index());
  } catch (const gateway::protocol::FrameError&) {
  }
  fuzz::decode_or_refuse([&] { (void)gateway::protocol::ConnectParams::from_json(value, {}); });
  fuzz::decode_or_refuse([&] { (void)gateway::server::SessionEntry::from_json(value, {}); });
  return 0;
}
