/*
 * Reads a Weixin account from JSON in two spellings: get_weixin_config tries a complete camelCase
 * object first and falls back to the strict snake_case from_json. weixin_config_problem follows
 * the same order without building the camelCase account, so the two agree on which input is
 * usable.
 */
#include "channels/weixin/account.hpp"

#include <boost/json.hpp>

#include "channel/records.hpp"
#include "internal/jsonx/record_reader.hpp"

namespace channels::weixin {

namespace json = boost::json;

WeixinAccountConfig WeixinAccountConfig::from_json(const json::value& v, const internal::jsonx::Path& path) {
  internal::jsonx::RecordReader r(v, path, "WeixinAccountConfig");
  auto app_id = r.get<std::string>("app_id");
  auto app_secret = r.get<std::string>("app_secret");
  auto token = r.get<std::string>("token");
  auto original_id = r.get<std::string>("original_id");
  auto api_base_url = r.get<std::string>("api_base_url");
  auto enabled = r.get<bool>("enabled");
  // Has to run before the four required members are dereferenced below; original_id and
  // api_base_url may stay empty.
  r.require({"token", "enabled", "app_secret", "app_id"});
  return WeixinAccountConfig{*app_id, *app_secret, *token, original_id, api_base_url, *enabled};
}

std::string WeixinAccountConfig::debug() const {
  auto opt = [](const std::optional<std::string>& s) {
    return s ? "Some(\"" + *s + "\")" : std::string("None");
  };
  return "WeixinAccountConfig { app_id: \"" + app_id +
         "\", app_secret: \"<redacted>\", token: \"<redacted>\", " + "original_id: " + opt(original_id) +
         ", api_base_url: " + opt(api_base_url) + ", enabled: " + (enabled ? "true" : "false") + " }";
}

namespace {
std::optional<std::string> string_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  // A member of another type counts as absent: "appId": 5 makes the camelCase form incomplete, and
  // the value is then read as snake_case.
  if (v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}
}  // namespace

namespace {
bool camel_case_form(const json::object& o) {
  return string_member(o, "appId") && string_member(o, "appSecret") && string_member(o, "token");
}
}  // namespace

std::optional<std::string> weixin_config_problem(const json::value& v) {
  if (const auto* o = v.if_object(); o && camel_case_form(*o)) return std::nullopt;
  try {
    (void)WeixinAccountConfig::from_json(v);
  } catch (const platform::json::DecodeError& e) {
    return channel::config_problem_text(e);
  }
  return std::nullopt;
}

WeixinAccountConfig get_weixin_config(const json::value& v) {
  if (const auto* o = v.if_object()) {
    auto app_id = string_member(*o, "appId");
    auto app_secret = string_member(*o, "appSecret");
    auto token = string_member(*o, "token");
    if (app_id && app_secret && token) {
      WeixinAccountConfig c;
      c.app_id = std::move(*app_id);
      c.app_secret = std::move(*app_secret);
      c.token = std::move(*token);
      c.original_id = string_member(*o, "originalId");
      // The optional members are accepted in either spelling here, the camelCase one winning when
      // both are strings.
      if (!c.original_id) c.original_id = string_member(*o, "original_id");
      c.api_base_url = string_member(*o, "apiBaseUrl");
      if (!c.api_base_url) c.api_base_url = string_member(*o, "api_base_url");
      const auto* enabled = o->if_contains("enabled");
      // A missing or non-boolean `enabled` means enabled in this form, while from_json requires
      // the member: {"appId":"a","appSecret":"b","token":"c"} gives an enabled account.
      c.enabled = enabled && enabled->is_bool() ? enabled->get_bool() : true;
      return c;
    }
  }
  try {
    return WeixinAccountConfig::from_json(v);
  } catch (const platform::json::DecodeError&) {
    // The default account is disabled and has an empty token.
    return WeixinAccountConfig{};
  }
}

}  // namespace channels::weixin
