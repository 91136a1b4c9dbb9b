#pragma once
// How a channel describes itself (meta, capabilities), the public summary of a registered channel (dock), the
// configuration the gateway gives a channel, and the dock declarations of platforms. JSON keys are the field
// names in field order; absent optional members are left out. Reading follows the record rules: a present
// member of the wrong type fails at once (JSON null too), then the missing required member that comes last
// in alphabetical order is reported ("Missing field <name>").

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/jsonx/jsonx.hpp"

namespace channel {

using internal::jsonx::Path;

enum class ChatType { Direct, Group, Channel, Thread };
std::string_view chat_type_name(ChatType type);
// A case name, or an array whose first element is one.
ChatType chat_type_from_json(const boost::json::value& v, const Path& path = {});

struct ChannelMeta {
  std::string id;
  std::string label;
  std::string selection_label;
  std::string docs_path;
  std::optional<std::string> docs_label;
  std::string blurb;
  std::optional<std::int64_t> order;
  std::vector<std::string> aliases;

  boost::json::value to_json() const;
  static ChannelMeta from_json(const boost::json::value& v, const Path& path = {});
  friend bool operator==(const ChannelMeta&, const ChannelMeta&) = default;
};

struct ChannelCapabilities {
  std::vector<ChatType> chat_types;
  bool polls = false;
  bool reactions = false;
  bool edit = false;
  bool unsend = false;
  bool reply = false;
  bool effects = false;
  bool group_management = false;
  bool threads = false;
  bool media = false;
  bool native_commands = false;
  bool block_streaming = false;

  boost::json::value to_json() const;
  static ChannelCapabilities from_json(const boost::json::value& v, const Path& path = {});
  friend bool operator==(const ChannelCapabilities&, const ChannelCapabilities&) = default;
};

struct OutboundConfig {
  std::string delivery_mode;
  std::string chunker_mode;
  std::int64_t text_chunk_limit = 0;

  boost::json::value to_json() const;
  static OutboundConfig from_json(const boost::json::value& v, const Path& path = {});
  friend bool operator==(const OutboundConfig&, const OutboundConfig&) = default;
};

struct StreamingConfig {
  bool enabled = false;
  std::int64_t chunk_size = 0;
  std::int64_t chunk_delay_ms = 0;

  boost::json::value to_json() const;
  static StreamingConfig from_json(const boost::json::value& v, const Path& path = {});
  friend bool operator==(const StreamingConfig&, const StreamingConfig&) = default;
};

struct ChannelDock {
  std::string id;
  ChannelMeta meta;
  ChannelCapabilities capabilities;
  bool is_configured = false;
  bool is_running = false;
  std::vector<std::string> account_ids;
  std::optional<OutboundConfig> outbound;
  std::optional<StreamingConfig> streaming;

  boost::json::value to_json() const;
  static ChannelDock from_json(const boost::json::value& v, const Path& path = {});
  friend bool operator==(const ChannelDock&, const ChannelDock&) = default;
};

// A failed reading of channel settings as a person reads it: `missing member "enabled"` (of "/a" below the
// top), or `member "/enabled": expected boolean`, members given by their JSON Pointer.
std::string config_problem_text(const platform::json::DecodeError& error);

// `global_settings` may be left out (no settings).
struct ChannelConfig {
  bool enabled = false;
  boost::json::object accounts;  // account id -> that account's JSON settings, in configuration order
  boost::json::value global_settings = boost::json::object();

  boost::json::value to_json() const;
  static ChannelConfig from_json(const boost::json::value& v, const Path& path = {});
  friend bool operator==(const ChannelConfig&, const ChannelConfig&) = default;
};

// The configuration of a channel nobody has configured: {"enabled": false, "accounts": {}, "global_settings":
// {}}.
ChannelConfig default_config();

// ---- dock declarations: how a platform behaves; kept in the extension listing, acted on nowhere ----

struct OutboundAdapter {
  std::int64_t text_chunk_limit = 0;
  std::string delivery_mode;
  std::string chunker_mode;
  friend bool operator==(const OutboundAdapter&, const OutboundAdapter&) = default;
};

struct ThreadingAdapter {
  std::string mode = "off";
  bool enabled = false;
  std::optional<std::string> tag;
  friend bool operator==(const ThreadingAdapter&, const ThreadingAdapter&) = default;
};

struct MentionAdapter {
  std::vector<std::string> patterns;  // regular expressions
  std::optional<std::string> prefix;
  std::optional<std::string> suffix;
  friend bool operator==(const MentionAdapter&, const MentionAdapter&) = default;
};

struct StreamingAdapter {
  bool enabled = false;
  std::int64_t chunk_size = 100;
  std::int64_t chunk_delay_ms = 50;
  std::optional<std::int64_t> throttle_ms;
  std::optional<std::int64_t> idle_ms;
  friend bool operator==(const StreamingAdapter&, const StreamingAdapter&) = default;
};

struct SecurityAdapter {
  std::string dm_policy = "pairing";
  std::vector<std::string> allow_from;
  bool enabled = true;
  friend bool operator==(const SecurityAdapter&, const SecurityAdapter&) = default;
};

struct ChannelDockConfig {
  std::optional<OutboundAdapter> outbound;
  std::optional<ThreadingAdapter> threading;
  std::optional<MentionAdapter> mention;
  std::optional<StreamingAdapter> streaming;
  std::optional<SecurityAdapter> security;

  // The declaration of "feishu", "slack", "telegram", "discord" and "weixin" (exact match); all adapters
  // absent for any other id.
  static ChannelDockConfig default_for_channel(std::string_view channel_id);
  friend bool operator==(const ChannelDockConfig&, const ChannelDockConfig&) = default;
};

}  // namespace channel
