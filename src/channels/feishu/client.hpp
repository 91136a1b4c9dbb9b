#pragma once
// The open-platform client of one Feishu/Lark account. Every REST operation fetches a fresh tenant access
// token, opens a connection to the account's base URL with the token in its Authorization header, sends its
// request(s), reads each answer whole and closes the connection; nothing (token, connection) is kept between
// calls. Failures are ChannelError values whose messages name the failed step.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "channel/error.hpp"
#include "channels/feishu/account.hpp"
#include "platform/async.hpp"
#include "platform/http_client.hpp"

namespace channels::feishu {

inline constexpr std::string_view kFeishuBaseUrl = "https://open.feishu.cn";
inline constexpr std::string_view kLarkBaseUrl = "https://open.larksuite.com";
inline constexpr std::string_view kTenantTokenPath = "/open-apis/auth/v3/tenant_access_token/internal";

// "lark", "feishu", a URL starting with http:// or https:// (unchanged), else "https://" + the value.
std::string feishu_base_url(std::string_view domain);

// Every byte other than an ASCII letter, digit, "-", ".", "_" and "~" as "%XX" (upper-case hex), so an
// inserted value can add neither a path segment nor a query parameter.
std::string percent_encode(std::string_view value);

struct FeishuAccessTokenResponse {
  std::int32_t code = 0;
  std::string msg;
  std::optional<std::string> tenant_access_token;
  std::optional<std::string> app_access_token;
  std::optional<std::int32_t> expire;

  static FeishuAccessTokenResponse from_json(const boost::json::value& v,
                                             const internal::jsonx::Path& path = {});
};

class FeishuClient {
 public:
  explicit FeishuClient(std::shared_ptr<const FeishuAccountConfig> config) : config_(std::move(config)) {}
  explicit FeishuClient(FeishuAccountConfig config)
      : config_(std::make_shared<const FeishuAccountConfig>(std::move(config))) {}

  const FeishuAccountConfig& config() const { return *config_; }
  platform::Task<channel::Result<std::string>> load_tenant_access_token() const;

 private:
  std::shared_ptr<const FeishuAccountConfig> config_;
};

// A client bound to the origin of the account's base URL with the three default headers (Authorization with
// a fresh token, Content-Type application/json, Connection close). The caller closes it when done.
platform::Task<channel::Result<std::shared_ptr<platform::http::Client>>> authed_feishu_http_client(
    FeishuAccountConfig config);

struct CodeMsg {
  std::int32_t code = 0;
  std::string msg;
  friend bool operator==(const CodeMsg&, const CodeMsg&) = default;
};
// The envelope's code (a number truncated and clamped to 32 bits, or an integer literal in a string) and msg
// (empty unless a string). SendMessageFailed "<context>: missing response code" / ": invalid response code".
channel::Result<CodeMsg> parse_json_code_msg(const boost::json::value& json, const std::string& context);

}  // namespace channels::feishu
