#pragma once
// One Feishu/Lark bot account as configured by the operator, with its strict snake_case reading and the
// tolerant reading every part of the channel uses, which never fails: a configuration it cannot use becomes
// a disabled account with empty credentials.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/jsonx/jsonx.hpp"

namespace channels::feishu {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FeishuAccountConfig {
  std::string app_id;
  std::string app_secret;  // secret: never logged or shown
  std::string domain = "feishu";
  std::string connection_mode = "webhook";
  std::string dm_policy = "pairing";
  std::optional<std::string> reaction_notifications = std::string("own");
  std::optional<std::string> bot_name;
  std::optional<std::string> webhook_url;
  std::optional<std::string> websocket_url;
  std::optional<HeaderList> websocket_headers;
  std::optional<std::string> verify_token;    // secret
  std::optional<std::string> encryption_key;  // secret
  bool enabled = false;

  // Raises platform::json::DecodeError. Applies no defaults: a missing reaction_notifications stays absent.
  static FeishuAccountConfig from_json(const boost::json::value& v, const internal::jsonx::Path& path = {});
  // For logs: the secret, the verification token and the encryption key redacted.
  std::string debug() const;
  friend bool operator==(const FeishuAccountConfig&, const FeishuAccountConfig&) = default;
};

FeishuAccountConfig get_feishu_config(const boost::json::value& v);
// Why get_feishu_config would give the disabled default for `v` (neither form is complete), naming the
// missing or wrong member of the snake_case form; none when one of the forms reads.
std::optional<std::string> feishu_config_problem(const boost::json::value& v);
inline FeishuAccountConfig account_config_from_json(const boost::json::value& v) {
  return get_feishu_config(v);
}

}  // namespace channels::feishu
