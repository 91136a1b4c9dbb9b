#include "channels/feishu/client.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>

#include "internal/jsonx/record_reader.hpp"
#include "platform/error.hpp"
#include "platform/http/url.hpp"
#include "platform/json/value.hpp"
#include "platform/parse_int.hpp"
#include "platform/text/utf.hpp"

namespace channels::feishu {

namespace json = boost::json;
namespace http = platform::http;
using channel::ChannelError;
using channel::Result;

std::string feishu_base_url(std::string_view domain) {
  if (domain == "lark") return std::string(kLarkBaseUrl);
  if (domain == "feishu") return std::string(kFeishuBaseUrl);
  if (domain.starts_with("http://") || domain.starts_with("https://")) return std::string(domain);
  return "https://" + std::string(domain);
}

FeishuAccessTokenResponse FeishuAccessTokenResponse::from_json(const json::value& v,
                                                               const internal::jsonx::Path& path) {
  internal::jsonx::RecordReader r(v, path, "FeishuAccessTokenResponse");
  FeishuAccessTokenResponse out;
  auto code = r.get<std::int32_t>("code");
  auto msg = r.get<std::string>("msg");
  out.tenant_access_token = r.get<std::string>("tenant_access_token");
  out.app_access_token = r.get<std::string>("app_access_token");
  out.expire = r.get<std::int32_t>("expire");
  r.require({"msg", "code"});
  out.code = *code;
  out.msg = std::move(*msg);
  return out;
}

std::string request_failure_text(const std::exception& e) {
  if (dynamic_cast<const platform::UrlError*>(&e)) return "invalid base URL";
  return platform::error_text(e);
}

platform::Task<PostedJson> post_json(std::string url, json::value body, http::Headers headers) {
  headers.insert(headers.begin(), {"Content-Type", "application/json"});
  PostedJson out;
  if (auto failure = co_await platform::failure_of([&]() -> platform::Task<void> {
        http::Response response =
            co_await http::fetch(http::Method::Post, url, platform::json::write(body), headers);
        out.status = response.status();
        out.body = co_await response.text();
      })) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      out.failure = request_failure_text(e);
    }
  }
  co_return out;
}

namespace {

// The tenant access tokens of the accounts this process talks for, each kept until the expiry the platform
// gave less a margin, so one token serves every call in that time instead of one token per call. An
// account is its base URL, app id and secret: a changed secret asks afresh. Tokens go away with the process.
struct HeldToken {
  std::string token;
  std::chrono::steady_clock::time_point renew_at;
};

std::mutex& held_tokens_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, HeldToken>& held_tokens() {
  static std::map<std::string, HeldToken> tokens;
  return tokens;
}

std::string token_key(const FeishuAccountConfig& config) {
  return feishu_base_url(config.domain) + '\n' + config.app_id + '\n' + config.app_secret;
}

// How long a token that the platform gives `expire` seconds is used: five minutes less, or half the time
// for a short one; none without an expiry.
std::optional<std::chrono::seconds> held_for(std::optional<std::int32_t> expire) {
  if (!expire || *expire <= 0) return std::nullopt;
  constexpr std::int32_t kMargin = 300;
  return std::chrono::seconds(*expire > 2 * kMargin ? *expire - kMargin : *expire / 2);
}

}  // namespace

void FeishuClient::forget_tenant_access_token() const {
  std::lock_guard lock(held_tokens_mutex());
  held_tokens().erase(token_key(*config_));
}

platform::Task<Result<std::string>> FeishuClient::load_tenant_access_token() const {
  const std::string key = token_key(*config_);
  {
    std::lock_guard lock(held_tokens_mutex());
    auto it = held_tokens().find(key);
    if (it != held_tokens().end()) {
      if (std::chrono::steady_clock::now() < it->second.renew_at) co_return it->second.token;
      held_tokens().erase(it);
    }
  }
  Result<FeishuAccessTokenResponse> fetched = co_await fetch_tenant_access_token();
  if (!fetched.ok()) co_return fetched.error();
  std::string token = std::move(*fetched.value().tenant_access_token);
  if (auto hold = held_for(fetched.value().expire)) {
    std::lock_guard lock(held_tokens_mutex());
    held_tokens()[key] = HeldToken{token, std::chrono::steady_clock::now() + *hold};
  }
  co_return token;
}

platform::Task<Result<FeishuAccessTokenResponse>> FeishuClient::fetch_tenant_access_token() const {
  std::string url = feishu_base_url(config_->domain) + std::string(kTenantTokenPath);
  json::object body;
  body["app_id"] = config_->app_id;
  body["app_secret"] = config_->app_secret;
  auto [status, text, failure] = co_await post_json(std::move(url), std::move(body));
  if (failure) co_return ChannelError::connection_failed("Failed to load Feishu access token: " + *failure);
  if (status < 200 || status > 299)
    co_return ChannelError::connection_failed("Feishu auth failed: " + std::to_string(status) + " - " +
                                              platform::utf::decode_strict(text));
  std::optional<FeishuAccessTokenResponse> decoded;
  try {
    decoded = FeishuAccessTokenResponse::from_json(platform::json::parse(text));
  } catch (const platform::json::ParseError&) {
    decoded.reset();  // not JSON: reported below as undecodable
  } catch (const platform::json::DecodeError&) {
    decoded.reset();  // not the token record: reported below
  }
  if (!decoded) co_return ChannelError::connection_failed("Failed to decode Feishu auth response");
  if (decoded->code != 0) co_return ChannelError::connection_failed("Feishu auth failed: " + decoded->msg);
  if (!decoded->tenant_access_token || decoded->tenant_access_token->empty())
    co_return ChannelError::connection_failed("Feishu auth response missing tenant_access_token");
  co_return std::move(*decoded);
}

platform::Task<Result<std::shared_ptr<http::Client>>> authed_feishu_http_client(FeishuAccountConfig config) {
  FeishuClient client(config);
  Result<std::string> token = co_await client.load_tenant_access_token();
  if (!token.ok()) co_return token.error();
  std::string base = feishu_base_url(config.domain);
  try {
    platform::Url url = platform::parse_url(base);
    if (url.target != "/") throw platform::Failure("the base URL has a path");
    http::Headers headers{{"Authorization", "Bearer " + token.value()},
                          {"Content-Type", "application/json"},
                          {"Connection", "close"}};
    co_return std::make_shared<http::Client>(base, std::move(headers));
  } catch (...) {  // no await inside: the cancel test is kept for a later one
    if (platform::is_cancellation(std::current_exception())) throw;
    try {
      throw;
    } catch (const std::exception& e) {
      co_return ChannelError::connection_failed("Failed to create Feishu HTTP client: " +
                                                request_failure_text(e));
    }
  }
}

Result<CodeMsg> parse_json_code_msg(const json::value& value, const std::string& context) {
  const auto* o = value.if_object();
  const auto* code = o ? o->if_contains("code") : nullptr;
  CodeMsg out;
  if (code && platform::json::is_number(*code)) {
    if (code->is_int64())
      out.code = static_cast<std::int32_t>(std::clamp<std::int64_t>(code->get_int64(), INT32_MIN, INT32_MAX));
    else if (code->is_uint64())
      out.code = code->get_uint64() > static_cast<std::uint64_t>(INT32_MAX)
                     ? INT32_MAX
                     : static_cast<std::int32_t>(code->get_uint64());
    else
      out.code = platform::json::to_int32(code->get_double());
  } else if (code && code->is_string()) {
    try {
      out.code = platform::parse_int32(code->get_string());
    } catch (const platform::IntParseError&) {
      return ChannelError::send_message_failed(context + ": invalid response code");
    }
  } else {
    return ChannelError::send_message_failed(context + ": missing response code");
  }
  if (const auto* msg = o->if_contains("msg"); msg && msg->is_string())
    out.msg = std::string(msg->get_string());
  return out;
}

}  // namespace channels::feishu
