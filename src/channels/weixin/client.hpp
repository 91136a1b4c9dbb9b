#pragma once
// The Weixin Official Account HTTP API for one account: a text send through the custom-service API, each
// preceded by a freshly fetched access token (nothing is cached). Failures are ChannelError values naming the
// failed step; URLs never appear in them, since the token URL carries the app secret.

#include <string>

#include "channel/error.hpp"
#include "channel/message.hpp"
#include "channels/weixin/account.hpp"
#include "platform/loop/async.hpp"

namespace boost::json {
class value;
}

namespace channels::weixin {

inline constexpr std::string_view kDefaultApiBaseUrl = "https://api.weixin.qq.com";

// The account's api_base_url without surrounding blanks, or the platform's HTTPS base.
std::string weixin_api_base_url(const WeixinAccountConfig& account);
std::string weixin_access_token_url(const WeixinAccountConfig& account);
std::string weixin_custom_send_url(const WeixinAccountConfig& account, const std::string& token);
// A non-blank string `errmsg` of the answer, else the whole answer text.
std::string parse_weixin_error_message(const boost::json::value& answer, const std::string& text);
// Whether a send answer reports success: its "errcode" is 0 or "0".
bool errcode_is_zero(const boost::json::value& answer);

class WeixinClient {
 public:
  explicit WeixinClient(WeixinAccountConfig config) : config_(std::move(config)) {}

  platform::Task<channel::Result<std::string>> load_access_token() const;
  platform::Task<channel::Result<channel::SendResult>> send_text_message(std::string user_id,
                                                                         std::string text) const;
  const WeixinAccountConfig& config() const { return config_; }

 private:
  WeixinAccountConfig config_;
};

}  // namespace channels::weixin
