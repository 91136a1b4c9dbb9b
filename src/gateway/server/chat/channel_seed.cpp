/*
 * Turns the channels section of a tarnwick.json document into channel states and puts those the
 * store does not hold yet into it. Control runs from seed_channel_state_from_tarnwick_config
 * through tarnwick_config_json, which picks one document, to channel_states_from_config, which
 * hands each known section to build_state with that channel's account builder. The builders read
 * an account with its section as fallback through the two-spelling accessors and return none when
 * a credential is missing. No state is kept here; the results live in the ChannelStateStore passed
 * in.
 */
#include "gateway/server/chat/channel_seed.hpp"

#include <exception>
#include <functional>

#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/ostrane/layout.hpp"

namespace gateway::server {

namespace {

using Builder = std::optional<boost::json::object> (*)(const boost::json::value&, const boost::json::value&);

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Tries both spellings in the primary before the fallback, so an account's appId wins over a
// section's app_id. A blank or non-string value counts as absent and lets the fallback supply the
// setting.
std::optional<std::string> merged_string(const boost::json::value& primary,
                                         const boost::json::value& fallback, std::string_view key1,
                                         std::string_view key2) {
  if (auto v = json_string_field(primary, key1, key2)) return v;
  return json_string_field(fallback, key1, key2);
}

// An absent value leaves the key out of the object instead of writing null.
void set_string(boost::json::object& o, std::string_view key, const std::optional<std::string>& v) {
  if (v) o[key] = *v;
}

// None results only when there is no accounts object and the section itself lacks a required
// setting. With an accounts object a state is returned even if no account could be built, carrying
// the section's enabled flag and global settings.
std::optional<PersistedChannelState> build_state(std::string channel_id, const boost::json::value& section,
                                                 Builder build, bool with_group_policy) {
  bool enabled = json_bool_field(section, "enabled", "enabled").value_or(true);
  PersistedChannelState state{std::move(channel_id), channel::default_config(), {}};
  state.config.enabled = enabled;
  // The first use copies the settings because the second one moves them.
  auto add = [&](const std::string& id, boost::json::object settings) {
    state.config.accounts[id] = settings;
    if (enabled) state.accounts.push_back({id, std::move(settings), true});
  };
  // The section has nothing above it to inherit from, so it is built with an empty fallback.
  const boost::json::object empty;
  const auto* accounts = section.is_object() ? section.get_object().if_contains("accounts") : nullptr;
  if (accounts && accounts->is_object()) {
    // Credentials on the section itself make a "default" account beside the listed ones, unless
    // the list names its own "default". A Feishu section with app_id, app_secret and accounts
    // {"a":{}} thus yields "default" and "a", both with the section's credentials.
    auto own = build(section, empty);
    if (own && !accounts->get_object().contains("default")) add("default", std::move(*own));
    for (const auto& [id, account] : accounts->get_object())
      if (auto settings = build(account, section)) add(std::string(id), std::move(*settings));
  } else {
    // Also reached when accounts is present but not an object, such as an array; it is then
    // ignored.
    auto own = build(section, empty);
    if (!own) return std::nullopt;
    add("default", std::move(*own));
  }
  boost::json::object global;
  if (with_group_policy)
    set_string(global, "group_policy", json_string_field(section, "group_policy", "groupPolicy"));
  // Any JSON type is carried over as it stands, even null, whereas the group policy must be a
  // non-blank string.
  if (auto allow = json_value_field(section, "allow_from", "allowFrom")) global["allow_from"] = *allow;
  state.config.global_settings = std::move(global);
  return state;
}

}  // namespace

std::optional<std::string> json_string_field(const boost::json::value& v, std::string_view key1,
                                             std::string_view key2) {
  const auto* o = v.if_object();
  if (!o) return std::nullopt;
  // A blank or wrongly typed value under the first key does not end the search: {"app_id":"
  // ","appId":"x"} gives "x".
  for (auto key : {key1, key2})
    if (const auto* m = o->if_contains(key); m && m->is_string() && !blank(m->get_string()))
      return std::string(m->get_string());
  return std::nullopt;
}

std::optional<bool> json_bool_field(const boost::json::value& v, std::string_view key1,
                                    std::string_view key2) {
  const auto* o = v.if_object();
  if (!o) return std::nullopt;
  // Only real JSON booleans count; "true" or 1 is passed over, so the caller's fallback or default
  // applies.
  for (auto key : {key1, key2})
    if (const auto* m = o->if_contains(key); m && m->is_bool()) return m->get_bool();
  return std::nullopt;
}

std::optional<boost::json::value> json_value_field(const boost::json::value& v, std::string_view key1,
                                                   std::string_view key2) {
  const auto* o = v.if_object();
  if (!o) return std::nullopt;
  // Presence is enough here, so a null under the first key is returned and hides the second key.
  for (auto key : {key1, key2})
    if (const auto* m = o->if_contains(key)) return *m;
  return std::nullopt;
}

std::optional<boost::json::object> bootstrap_feishu_account_config(const boost::json::value& account,
                                                                   const boost::json::value& fallback) {
  auto app_id = merged_string(account, fallback, "app_id", "appId");
  auto app_secret = merged_string(account, fallback, "app_secret", "appSecret");
  // The two credentials may come from different places, for example app_id from the account and
  // app_secret from the section.
  if (!app_id || !app_secret) return std::nullopt;
  boost::json::object o;
  o["app_id"] = *app_id;
  o["app_secret"] = *app_secret;
  // This key has one spelling, so it is passed twice. Settings with a default are written for
  // every account; those going through set_string appear only when given.
  o["domain"] = merged_string(account, fallback, "domain", "domain").value_or("feishu");
  o["connection_mode"] =
      merged_string(account, fallback, "connection_mode", "connectionMode").value_or("webhook");
  o["dm_policy"] = merged_string(account, fallback, "dm_policy", "dmPolicy").value_or("pairing");
  auto enabled = json_bool_field(account, "enabled", "enabled");
  // The test is on presence, not on the value: an account's explicit false stands even when the
  // section says true.
  if (!enabled) enabled = json_bool_field(fallback, "enabled", "enabled");
  o["enabled"] = enabled.value_or(true);
  set_string(o, "webhook_url", merged_string(account, fallback, "webhook_url", "webhookUrl"));
  set_string(o, "websocket_url", merged_string(account, fallback, "websocket_url", "websocketUrl"));
  auto headers = json_value_field(account, "websocket_headers", "websocketHeaders");
  // Headers are taken whole from one place; an account's headers replace the section's and are not
  // merged with them.
  if (!headers) headers = json_value_field(fallback, "websocket_headers", "websocketHeaders");
  if (headers) o["websocket_headers"] = *headers;
  set_string(o, "verify_token", merged_string(account, fallback, "verify_token", "verifyToken"));
  set_string(o, "encryption_key", merged_string(account, fallback, "encryption_key", "encryptionKey"));
  set_string(o, "bot_name", merged_string(account, fallback, "bot_name", "botName"));
  set_string(o, "reaction_notifications",
             merged_string(account, fallback, "reaction_notifications", "reactionNotifications"));
  return o;
}

std::optional<boost::json::object> bootstrap_weixin_account_config(const boost::json::value& account,
                                                                   const boost::json::value& fallback) {
  auto app_id = merged_string(account, fallback, "app_id", "appId");
  auto app_secret = merged_string(account, fallback, "app_secret", "appSecret");
  auto token = merged_string(account, fallback, "token", "token");
  // The token is required here beside the two credentials, and it too may be inherited from the
  // section.
  if (!app_id || !app_secret || !token) return std::nullopt;
  boost::json::object o;
  o["app_id"] = *app_id;
  o["app_secret"] = *app_secret;
  o["token"] = *token;
  auto enabled = json_bool_field(account, "enabled", "enabled");
  if (!enabled) enabled = json_bool_field(fallback, "enabled", "enabled");
  o["enabled"] = enabled.value_or(true);
  set_string(o, "original_id", merged_string(account, fallback, "original_id", "originalId"));
  set_string(o, "api_base_url", merged_string(account, fallback, "api_base_url", "apiBaseUrl"));
  return o;
}

std::optional<PersistedChannelState> bootstrap_feishu_channel_state(const boost::json::value& section) {
  return build_state("feishu", section, &bootstrap_feishu_account_config, true);
}

// Passing false keeps a group policy in this section out of the global settings; allow_from is
// still carried over.
std::optional<PersistedChannelState> bootstrap_weixin_channel_state(const boost::json::value& section) {
  return build_state("weixin", section, &bootstrap_weixin_account_config, false);
}

std::vector<PersistedChannelState> channel_states_from_config(const boost::json::value& config) {
  std::vector<PersistedChannelState> out;
  const auto* root = config.if_object();
  const auto* channels = root ? root->if_contains("channels") : nullptr;
  if (!channels || !channels->is_object()) return out;
  if (const auto* feishu = channels->get_object().if_contains("feishu"))
    if (auto state = bootstrap_feishu_channel_state(*feishu)) out.push_back(std::move(*state));
  if (const auto* weixin = channels->get_object().if_contains("weixin"))
    if (auto state = bootstrap_weixin_channel_state(*weixin)) out.push_back(std::move(*state));
  return out;
}

platform::Task<std::optional<boost::json::value>> tarnwick_config_json(std::string home, std::string cwd) {
  std::vector<std::string> candidates;
  for (const auto* root : {&cwd, &home}) {
    // With equal directories both roots would give the same path, so the second candidate is
    // dropped.
    if (root == &home && home == cwd) break;
    candidates.push_back(trelmont::ostrane::product_artifact(
        trelmont::ostrane::suite_root_for_workspace_root(*root), "tarnwick", "tarnwick.json"));
  }
  // The lambda takes the path as a parameter instead of capturing it, so its coroutine frame owns
  // the string across suspensions.
  for (const auto& path : candidates) {
    // A file that cannot be read or parsed is passed over.
    std::optional<std::optional<boost::json::value>> config;
    (void)co_await platform::failure_of(
        [](std::string file) -> platform::Task<std::optional<boost::json::value>> {
          if (!co_await trelmont::fsx::exists(file)) co_return std::nullopt;
          co_return platform::json::parse_settings(
              co_await trelmont::fsx::read_product_file(file, trelmont::fsx::bounds::kSettingsFileBytes));
        }(path),
        config);
    // The outer optional is empty after a failure, the inner one when the file does not exist;
    // both lead on to the next candidate.
    if (config && *config) co_return std::move(*config);
  }
  co_return std::nullopt;
}

// The store is used after the file reads have suspended this task, so it must outlive the task.
platform::Task<void> seed_channel_state_from_tarnwick_config(ChannelStateStore* store, std::string home,
                                                             std::string cwd) {
  auto config = co_await tarnwick_config_json(std::move(home), std::move(cwd));
  if (!config) co_return;
  // The check is by channel, not by account: a stored channel gains no accounts from the
  // configuration, even if it has none.
  for (auto& state : channel_states_from_config(*config))
    if (!store->contains(state.channel_id)) store->put(std::move(state));
}

}  // namespace gateway::server
