// Feishu/Lark long-connection frames from outside. Decoding never fails by raising; a frame that decodes
// writes back to bytes that decode to the same frame.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "channels/feishu/frame.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = channels::feishu::decode_feishu_websocket_frame(fuzz::text_of(data, size));
  auto* frame = std::get_if<channels::feishu::FeishuWebSocketFrame>(&decoded);
  if (!frame) return 0;
  auto again = channels::feishu::decode_feishu_websocket_frame(
      channels::feishu::encode_feishu_websocket_frame(*frame));
  auto* back = std::get_if<channels::feishu::FeishuWebSocketFrame>(&again);
  FUZZ_CHECK(back && *back == *frame);
  (void)channels::feishu::parse_feishu_ws_header_int(*frame, "sum");
  return 0;
}
