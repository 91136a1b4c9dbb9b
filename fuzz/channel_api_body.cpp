// Bodies of the channel management routes from outside: the JSON body, then the request frame each of the
// configure, start and stop routes builds from it. A frame is built only from an object, and the frame's
// params always carry the path's channel id.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "gateway/server/core/gateway.hpp"
#include "gateway_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = fuzz::gateway_body(data, size);
  if (!body) return 0;
  const auto* value = &*body;
  for (auto* build : {&gateway::server::parse_http_channel_configure_params,
                      &gateway::server::parse_http_channel_start_params,
                      &gateway::server::parse_http_channel_stop_params}) {
    auto frame = build("weixin", *value);
    if (const auto* f = std::get_if<gateway::protocol::RequestFrame>(&frame)) {
      FUZZ_CHECK(value->is_object());
      FUZZ_CHECK(f->params && f->params->at("channel_id") == "weixin");
    }
  }
  return 0;
}
