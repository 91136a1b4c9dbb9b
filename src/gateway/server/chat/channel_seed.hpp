#pragma once
// Channel states built from the "channels" section of tarnwick.json, for channels the state store does not
// hold yet: Feishu/Lark and Weixin accounts written into the configuration start without a call to the
// channel API. Keys are read in snake_case or camelCase; a section's keys are defaults for its accounts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/server/chat/channel_state.hpp"
#include "platform/loop/async.hpp"

namespace gateway::server {

// Two-spelling accessors: the first key that holds a non-blank string (returned untrimmed), a boolean, or
// any value.
std::optional<std::string> json_string_field(const boost::json::value& v, std::string_view key1,
                                             std::string_view key2);
std::optional<bool> json_bool_field(const boost::json::value& v, std::string_view key1,
                                    std::string_view key2);
std::optional<boost::json::value> json_value_field(const boost::json::value& v, std::string_view key1,
                                                   std::string_view key2);

// Account settings, or none when a required setting is missing from the account and the fallback.
std::optional<boost::json::object> bootstrap_feishu_account_config(
    const boost::json::value& account, const boost::json::value& fallback = boost::json::object());
std::optional<boost::json::object> bootstrap_weixin_account_config(
    const boost::json::value& account, const boost::json::value& fallback = boost::json::object());
std::optional<PersistedChannelState> bootstrap_feishu_channel_state(const boost::json::value& section);
std::optional<PersistedChannelState> bootstrap_weixin_channel_state(const boost::json::value& section);
// Feishu then Weixin, each when built, from a configuration document.
std::vector<PersistedChannelState> channel_states_from_config(const boost::json::value& config);

// The first candidate tarnwick.json (working directory's suite, then the home's) that reads and parses.
platform::Task<std::optional<boost::json::value>> tarnwick_config_json(std::string home, std::string cwd);
// Adds, in memory only, the built states of channels the store lacks.
platform::Task<void> seed_channel_state_from_tarnwick_config(ChannelStateStore* store, std::string home,
                                                             std::string cwd);

}  // namespace gateway::server
