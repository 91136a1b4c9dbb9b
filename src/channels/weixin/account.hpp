#pragma once
// One Weixin Official Account as configured by the operator, with its strict snake_case reading and the
// tolerant reading the channel uses (camelCase form, then snake_case, else a disabled account).

#include <boost/json/value.hpp>
#include <optional>
#include <string>

#include "internal/jsonx/jsonx.hpp"

namespace channels::weixin {

struct WeixinAccountConfig {
  std::string app_id;
  std::string app_secret;  // secret: never logged or shown
  std::string token;       // callback signature token: never logged or shown
  std::optional<std::string> original_id;
  std::optional<std::string> api_base_url;
  bool enabled = false;

  // Raises platform::json::DecodeError.
  static WeixinAccountConfig from_json(const boost::json::value& v, const internal::jsonx::Path& path = {});
  // For logs: the secret and the token redacted.
  std::string debug() const;
  friend bool operator==(const WeixinAccountConfig&, const WeixinAccountConfig&) = default;
};

// Never fails: unusable JSON gives the disabled default account.
WeixinAccountConfig get_weixin_config(const boost::json::value& v);
// Why get_weixin_config would give the disabled default for `v` (neither form is complete), naming the
// missing or wrong member of the snake_case form; none when one of the forms reads.
std::optional<std::string> weixin_config_problem(const boost::json::value& v);

}  // namespace channels::weixin
