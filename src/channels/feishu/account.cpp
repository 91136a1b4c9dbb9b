/*
 * Reads a Feishu account from JSON in two forms and renders it for logs with its secrets hidden.
 * The tolerant camelCase form is chosen when both appId and appSecret are strings; otherwise the
 * strict snake_case form is tried, and its DecodeError becomes either the default account or a
 * problem text. get_feishu_config and feishu_config_problem make that choice with the same test,
 * which must stay the same in both for the reported problem to match the account in use.
 */
#include "channels/feishu/account.hpp"

#include <boost/json.hpp>

#include "channel/records.hpp"
#include "internal/jsonx/record_reader.hpp"

namespace channels::feishu {

namespace json = boost::json;
using internal::jsonx::Path;
using platform::json::DecodeError;

namespace {

// An object whose values are strings, in its order ("Map::from_json: expected object", or the string
// reader's text at the member).
HeaderList decode_headers(const json::value& v, const Path& path) {
  if (!v.is_object()) throw DecodeError(std::string(internal::jsonx::kExpectedMap), path);
  HeaderList out;
  for (const auto& member : v.get_object()) {
    Path at = internal::jsonx::with_key(path, member.key());
    out.emplace_back(std::string(member.key()),
                     internal::jsonx::Decoder<std::string>::decode(member.value(), at));
  }
  return out;
}

// Absent, null and non-string members all give none; an empty string counts as present.
std::optional<std::string> string_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

// A camelCase member of the wrong type falls through to the other spelling: {"botName": 5,
// "bot_name": "x"} gives "x".
std::optional<std::string> camel_or_snake(const json::object& o, std::string_view camel,
                                          std::string_view snake) {
  if (auto v = string_member(o, camel)) return v;
  return string_member(o, snake);
}

// An optional object of strings: null gives none, anything undecodable none.
std::optional<HeaderList> optional_headers(const json::value& v) {
  if (v.is_null()) return std::nullopt;
  try {
    return decode_headers(v, {});
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

// The caller must have checked that appId and appSecret are strings, since both are dereferenced
// unchecked.
FeishuAccountConfig from_camel_case(const json::object& o) {
  FeishuAccountConfig c;
  c.app_id = *string_member(o, "appId");
  c.app_secret = *string_member(o, "appSecret");
  c.domain = string_member(o, "domain").value_or("feishu");
  c.connection_mode = camel_or_snake(o, "connectionMode", "connection_mode").value_or("webhook");
  c.dm_policy = camel_or_snake(o, "dmPolicy", "dm_policy").value_or("pairing");
  c.reaction_notifications =
      camel_or_snake(o, "reactionNotifications", "reaction_notifications").value_or("own");
  c.bot_name = camel_or_snake(o, "botName", "bot_name");
  c.webhook_url = camel_or_snake(o, "webhookUrl", "webhook_url");
  c.websocket_url = camel_or_snake(o, "websocketUrl", "websocket_url");
  // Here mere presence decides, not the type: a null websocketHeaders gives no headers even when
  // websocket_headers is filled.
  if (const auto* h = o.if_contains("websocketHeaders"))
    c.websocket_headers = optional_headers(*h);
  else if (const auto* h2 = o.if_contains("websocket_headers"))
    c.websocket_headers = optional_headers(*h2);
  c.verify_token = camel_or_snake(o, "verifyToken", "verify_token");
  c.encryption_key = camel_or_snake(o, "encryptionKey", "encryption_key");
  const auto* enabled = o.if_contains("enabled");
  // A missing or non-boolean flag means enabled in this form, while the strict form requires the
  // member and the struct's own default is false.
  c.enabled = enabled && enabled->is_bool() ? enabled->get_bool() : true;
  return c;
}

}  // namespace

FeishuAccountConfig FeishuAccountConfig::from_json(const json::value& v, const Path& path) {
  internal::jsonx::RecordReader r(v, path, "FeishuAccountConfig");
  FeishuAccountConfig c;
  auto app_id = r.get<std::string>("app_id");
  auto app_secret = r.get<std::string>("app_secret");
  auto domain = r.get<std::string>("domain");
  auto connection_mode = r.get<std::string>("connection_mode");
  auto dm_policy = r.get<std::string>("dm_policy");
  c.reaction_notifications = r.get<std::string>("reaction_notifications");
  c.bot_name = r.get<std::string>("bot_name");
  c.webhook_url = r.get<std::string>("webhook_url");
  c.websocket_url = r.get<std::string>("websocket_url");
  // A member that is present but null is not skipped: decode_headers rejects it as not being an
  // object.
  if (const auto* h = r.object().if_contains("websocket_headers"))
    c.websocket_headers = decode_headers(*h, internal::jsonx::with_key(path, "websocket_headers"));
  c.verify_token = r.get<std::string>("verify_token");
  c.encryption_key = r.get<std::string>("encryption_key");
  auto enabled = r.get<bool>("enabled");
  // Must come before the dereferences below, as it raises the error for a missing required member.
  r.require({"enabled", "domain", "dm_policy", "connection_mode", "app_secret", "app_id"});
  c.app_id = std::move(*app_id);
  c.app_secret = std::move(*app_secret);
  c.domain = std::move(*domain);
  c.connection_mode = std::move(*connection_mode);
  c.dm_policy = std::move(*dm_policy);
  c.enabled = *enabled;
  return c;
}

std::string FeishuAccountConfig::debug() const {
  // Values are quoted as they are, without escaping.
  auto opt = [](const std::optional<std::string>& s) {
    return s ? "Some(\"" + *s + "\")" : std::string("None");
  };
  // Shows whether a secret is set, never its value. Headers below are likewise reduced to their
  // number, as in Some(<2 headers>).
  auto secret = [](const std::optional<std::string>& s) {
    return s ? std::string("Some(<redacted>)") : "None";
  };
  return "FeishuAccountConfig { app_id: \"" + app_id + "\", app_secret: <redacted>, domain: \"" + domain +
         "\", connection_mode: \"" + connection_mode + "\", dm_policy: \"" + dm_policy +
         "\", reaction_notifications: " + opt(reaction_notifications) + ", bot_name: " + opt(bot_name) +
         ", webhook_url: " + opt(webhook_url) + ", websocket_url: " + opt(websocket_url) +
         ", websocket_headers: " +
         (websocket_headers ? "Some(<" + std::to_string(websocket_headers->size()) + " headers>)" : "None") +
         ", verify_token: " + secret(verify_token) + ", encryption_key: " + secret(encryption_key) +
         ", enabled: " + (enabled ? "true" : "false") + " }";
}

std::optional<std::string> feishu_config_problem(const json::value& v) {
  if (const auto* o = v.if_object(); o && string_member(*o, "appId") && string_member(*o, "appSecret"))
    return std::nullopt;
  // The decoded account is dropped; what matters is whether decoding throws.
  try {
    (void)FeishuAccountConfig::from_json(v);
  } catch (const DecodeError& e) {
    return channel::config_problem_text(e);
  }
  return std::nullopt;
}

FeishuAccountConfig get_feishu_config(const json::value& v) {
  // With both camelCase credentials present the camelCase reading wins, even if a complete
  // snake_case form is there too.
  if (const auto* o = v.if_object(); o && string_member(*o, "appId") && string_member(*o, "appSecret"))
    return from_camel_case(*o);
  try {
    return FeishuAccountConfig::from_json(v);
  } catch (const DecodeError&) {
    // The default account has enabled false and empty credentials, so callers get a value rather
    // than an exception.
    return FeishuAccountConfig{};
  }
}

}  // namespace channels::feishu
