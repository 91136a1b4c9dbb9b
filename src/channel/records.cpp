#include "channel/records.hpp"

#include <boost/json.hpp>

#include "internal/jsonx/record_reader.hpp"

namespace channel {

namespace json = boost::json;
using internal::jsonx::Decoder;
using internal::jsonx::RecordReader;
using internal::jsonx::with_key;
using platform::json::DecodeError;

namespace {

constexpr std::string_view kChatTypeNames[] = {"Direct", "Group", "Channel", "Thread"};

json::array strings_json(const std::vector<std::string>& items) {
  json::array out;
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

}  // namespace

std::string_view chat_type_name(ChatType type) { return kChatTypeNames[static_cast<int>(type)]; }

ChatType chat_type_from_json(const json::value& v, const Path& path) {
  const json::value* tag = &v;
  if (const auto* items = v.if_array()) {
    if (items->empty()) throw DecodeError("Missing tag in array[0] when derserializing ChatType", path);
    tag = &items->front();
    if (!tag->is_string())
      throw DecodeError("Expected string tag at array[0] when derserializing ChatType", path);
  } else if (!v.is_string()) {
    throw DecodeError("Expected string or array for tag in enum when derserializing ChatType", path);
  }
  std::string_view name = tag->get_string();
  for (int i = 0; i < 4; ++i)
    if (name == kChatTypeNames[i]) return static_cast<ChatType>(i);
  throw DecodeError("Unknown enum constructor " + std::string(name) + " when deserializing ChatType", path);
}

// ---- meta ----

json::value ChannelMeta::to_json() const {
  json::object o;
  o["id"] = id;
  o["label"] = label;
  o["selection_label"] = selection_label;
  o["docs_path"] = docs_path;
  if (docs_label) o["docs_label"] = *docs_label;
  o["blurb"] = blurb;
  if (order) o["order"] = *order;
  o["aliases"] = strings_json(aliases);
  return o;
}

ChannelMeta ChannelMeta::from_json(const json::value& v, const Path& path) {
  RecordReader r(v, path, "ChannelMeta");
  auto id = r.get<std::string>("id");
  auto label = r.get<std::string>("label");
  auto selection_label = r.get<std::string>("selection_label");
  auto docs_path = r.get<std::string>("docs_path");
  auto docs_label = r.get<std::string>("docs_label");
  auto blurb = r.get<std::string>("blurb");
  auto order = r.get<std::int64_t>("order");
  auto aliases = r.get<std::vector<std::string>>("aliases");
  r.require({"selection_label", "label", "id", "docs_path", "blurb", "aliases"});
  return ChannelMeta{*id, *label, *selection_label, *docs_path, docs_label, *blurb, order, *aliases};
}

// ---- capabilities ----

namespace {
struct Flag {
  std::string_view key;
  bool ChannelCapabilities::* member;
};
constexpr Flag kFlags[] = {{"polls", &ChannelCapabilities::polls},
                           {"reactions", &ChannelCapabilities::reactions},
                           {"edit", &ChannelCapabilities::edit},
                           {"unsend", &ChannelCapabilities::unsend},
                           {"reply", &ChannelCapabilities::reply},
                           {"effects", &ChannelCapabilities::effects},
                           {"group_management", &ChannelCapabilities::group_management},
                           {"threads", &ChannelCapabilities::threads},
                           {"media", &ChannelCapabilities::media},
                           {"native_commands", &ChannelCapabilities::native_commands},
                           {"block_streaming", &ChannelCapabilities::block_streaming}};
}  // namespace

json::value ChannelCapabilities::to_json() const {
  json::object o;
  json::array types;
  for (ChatType t : chat_types) types.emplace_back(chat_type_name(t));
  o["chat_types"] = std::move(types);
  for (const auto& f : kFlags) o[f.key] = this->*f.member;
  return o;
}

ChannelCapabilities ChannelCapabilities::from_json(const json::value& v, const Path& path) {
  RecordReader r(v, path, "ChannelCapabilities");
  ChannelCapabilities c;
  if (const auto* types = r.object().if_contains("chat_types")) {
    Path at = with_key(path, "chat_types");
    if (!types->is_array()) throw DecodeError(std::string(platform::json::kExpectedArray), at);
    for (std::size_t i = 0; i < types->get_array().size(); ++i) {
      Path item = at;
      item.emplace_back(i);
      c.chat_types.push_back(chat_type_from_json(types->get_array()[i], item));
    }
  }
  for (const auto& f : kFlags)
    if (auto b = r.get<bool>(f.key)) c.*f.member = *b;
  r.require({"unsend", "threads", "reply", "reactions", "polls", "native_commands", "media",
             "group_management", "effects", "edit", "chat_types", "block_streaming"});
  return c;
}

// ---- outbound and streaming ----

json::value OutboundConfig::to_json() const {
  return json::object{{"delivery_mode", delivery_mode},
                      {"chunker_mode", chunker_mode},
                      {"text_chunk_limit", text_chunk_limit}};
}

OutboundConfig OutboundConfig::from_json(const json::value& v, const Path& path) {
  RecordReader r(v, path, "OutboundConfig");
  auto delivery = r.get<std::string>("delivery_mode");
  auto chunker = r.get<std::string>("chunker_mode");
  auto limit = r.get<std::int64_t>("text_chunk_limit");
  r.require({"text_chunk_limit", "delivery_mode", "chunker_mode"});
  return OutboundConfig{*delivery, *chunker, *limit};
}

json::value StreamingConfig::to_json() const {
  return json::object{{"enabled", enabled}, {"chunk_size", chunk_size}, {"chunk_delay_ms", chunk_delay_ms}};
}

StreamingConfig StreamingConfig::from_json(const json::value& v, const Path& path) {
  RecordReader r(v, path, "StreamingConfig");
  auto enabled = r.get<bool>("enabled");
  auto size = r.get<std::int64_t>("chunk_size");
  auto delay = r.get<std::int64_t>("chunk_delay_ms");
  r.require({"enabled", "chunk_size", "chunk_delay_ms"});
  return StreamingConfig{*enabled, *size, *delay};
}

// ---- dock ----

json::value ChannelDock::to_json() const {
  json::object o;
  o["id"] = id;
  o["meta"] = meta.to_json();
  o["capabilities"] = capabilities.to_json();
  o["is_configured"] = is_configured;
  o["is_running"] = is_running;
  o["account_ids"] = strings_json(account_ids);
  if (outbound) o["outbound"] = outbound->to_json();
  if (streaming) o["streaming"] = streaming->to_json();
  return o;
}

ChannelDock ChannelDock::from_json(const json::value& v, const Path& path) {
  RecordReader r(v, path, "ChannelDock");
  auto id = r.get<std::string>("id");
  auto meta = r.get<ChannelMeta>("meta");
  auto capabilities = r.get<ChannelCapabilities>("capabilities");
  auto is_configured = r.get<bool>("is_configured");
  auto is_running = r.get<bool>("is_running");
  auto account_ids = r.get<std::vector<std::string>>("account_ids");
  auto outbound = r.get<OutboundConfig>("outbound");
  auto streaming = r.get<StreamingConfig>("streaming");
  r.require({"meta", "is_running", "is_configured", "id", "capabilities", "account_ids"});
  return ChannelDock{*id,         *meta,        *capabilities, *is_configured,
                     *is_running, *account_ids, outbound,      streaming};
}

// ---- configuration ----

json::value ChannelConfig::to_json() const {
  json::object o;
  o["enabled"] = enabled;
  o["accounts"] = accounts;
  o["global_settings"] = global_settings;
  return o;
}

ChannelConfig ChannelConfig::from_json(const json::value& v, const Path& path) {
  RecordReader r(v, path, "ChannelConfig");
  auto enabled = r.get<bool>("enabled");
  auto accounts = r.get<json::object>("accounts");
  auto global = r.get<json::value>("global_settings");
  r.require({"global_settings", "enabled", "accounts"});
  return ChannelConfig{*enabled, std::move(*accounts), json::value(*global, json::storage_ptr())};
}

ChannelConfig default_config() { return ChannelConfig{}; }

// ---- dock declarations ----

ChannelDockConfig ChannelDockConfig::default_for_channel(std::string_view id) {
  struct Row {
    std::string_view id;
    std::int64_t chunk_limit;
    std::optional<std::string_view> mention;
    bool streaming;
    std::optional<std::int64_t> throttle_ms, idle_ms;
    std::string_view dm_policy;
  };
  static const Row kRows[] = {
      {"feishu", 4000, R"(<at user_id="\d+">.*?</at>)", false, std::nullopt, std::nullopt, "pairing"},
      {"slack", 4000, R"(<@[^>]+>)", true, 1500, 1000, "allow_from"},
      {"telegram", 4000, std::nullopt, true, std::nullopt, std::nullopt, "pairing"},
      {"discord", 2000, R"(<@!?\d+>)", true, 1500, 1000, "allow_from"},
      {"weixin", 4000, std::nullopt, false, std::nullopt, std::nullopt, "pairing"},
  };
  for (const Row& row : kRows) {
    if (row.id != id) continue;
    ChannelDockConfig c;
    c.outbound = OutboundAdapter{row.chunk_limit, "default", "sentence"};
    c.threading = ThreadingAdapter{.mode = "off", .enabled = row.id != "weixin", .tag = std::nullopt};
    if (row.mention) c.mention = MentionAdapter{{std::string(*row.mention)}, std::nullopt, std::nullopt};
    c.streaming = StreamingAdapter{row.streaming, 100, 50, row.throttle_ms, row.idle_ms};
    c.security = SecurityAdapter{std::string(row.dm_policy), {}, true};
    return c;
  }
  return {};
}

}  // namespace channel
