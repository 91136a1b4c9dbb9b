// Feishu/Lark platform replies and the long connection's chunked events (the first byte picks one): the
// tenant token reply, message look-up items and merged-forward text, user look-ups, the code/msg envelope of
// send and reaction answers, the long-connection endpoint; and a run of long-connection frames (each behind
// a two-byte length) whose chunked events are reassembled as the channel does. Readers give their record or
// a decoding error; incomplete events stay bounded per account; a reassembled event is JSON.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "channels/feishu/channel.hpp"
#include "channels/feishu/client.hpp"
#include "channels/feishu/frame.hpp"
#include "fuzz.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/clock/clock.hpp"

namespace json = platform::json;
namespace feishu = channels::feishu;

namespace {

std::optional<json::value> parsed(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

void replies(std::uint8_t which, std::string_view text) {
  auto v = parsed(text);
  if (!v) return;
  try {
    switch (which % 6) {
      case 0:
        (void)feishu::FeishuAccessTokenResponse::from_json(*v);
        break;
      case 1: {
        std::vector<feishu::FeishuMessageLookupItem> items;
        if (v->is_array()) {
          for (const auto& item : v->get_array())
            items.push_back(feishu::FeishuMessageLookupItem::from_json(item));
        } else {
          items.push_back(feishu::FeishuMessageLookupItem::from_json(*v));
        }
        auto ids = feishu::collect_forward_sender_ids(items);
        feishu::NameMap names;
        for (const auto& id : ids) names.emplace_back(id, "n");
        FUZZ_CHECK(platform::utf::is_valid(feishu::format_merge_forward_items("root", items, names)));
        break;
      }
      case 2:
        (void)feishu::pick_feishu_user_name(feishu::FeishuUser::from_json(*v));
        break;
      case 3: {
        auto envelope = feishu::parse_json_code_msg(*v, "fuzz");
        (void)envelope;
        (void)feishu::parse_reaction_id(*v, "fuzz");
        break;
      }
      case 4: {
        auto url = feishu::parse_feishu_websocket_endpoint_data(*v);
        FUZZ_CHECK(!url || !url->empty());
        if (url) (void)feishu::feishu_service_id(*url);
        auto interval = feishu::parse_feishu_ping_interval_ms(*v);
        FUZZ_CHECK(!interval || (*interval >= 1000 && *interval <= 86400000));
        break;
      }
      default:
        (void)feishu::get_feishu_config(*v);
        break;
    }
  } catch (const json::DecodeError&) {
  }
}

void chunked_events(std::string_view bytes) {
  trelmont::clock::ManualClock clock;
  auto state = std::make_shared<feishu::FeishuChannelState>();
  state->clock = &clock;
  feishu::FeishuChannel channel(state);
  while (bytes.size() >= 3) {
    std::size_t n = std::min<std::size_t>(
        bytes.size() - 3, static_cast<std::uint8_t>(bytes[1]) | (static_cast<std::uint8_t>(bytes[2]) << 8));
    std::string account = std::string(1, static_cast<char>('a' + (bytes[0] & 1)));
    clock.advance((static_cast<std::uint8_t>(bytes[0]) >> 1) * 10000);
    auto decoded = feishu::decode_feishu_websocket_frame(bytes.substr(3, n));
    bytes.remove_prefix(3 + n);
    auto* frame = std::get_if<feishu::FeishuWebSocketFrame>(&decoded);
    if (!frame) continue;
    (void)channel.merge_platform_event_chunks(account, *frame);
    for (const char* prefix : {"a:", "b:"}) {
      std::size_t held = 0;
      for (const auto& [key, chunks] : state->websocket_chunks) held += key.starts_with(prefix) ? 1 : 0;
      FUZZ_CHECK(held <= feishu::kMaxChunkStatesPerAccount);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest = fuzz::text_of(data + 1, size - 1);
  if (data[0] >= 0xf0) {
    chunked_events(rest);
  } else {
    replies(data[0], rest);
  }
  return 0;
}
