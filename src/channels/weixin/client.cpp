/*
 * Sends a text reply in two HTTP calls: a GET that fetches an access token, then a POST whose URL
 * carries that token and whose JSON body holds the message. Both go through call, which gives
 * either an answer or a failure text. Each step then checks in the same order: the request itself,
 * the HTTP status, whether the body is JSON, and last what the API says in it. These failures come
 * back as ChannelError values, but a body that is not UTF-8 raises out of both steps. The client
 * holds only its account's settings, so sends share no changing state.
 */
#include "channels/weixin/client.hpp"

#include <boost/json.hpp>

#include "platform/error.hpp"
#include "platform/http/client.hpp"
#include "platform/http/url.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"

namespace channels::weixin {

namespace json = boost::json;
namespace http = platform::http;
using channel::ChannelError;
using channel::Result;
using channel::SendResult;

// A setting of blanks alone counts as absent: two spaces trim to an empty text and the default
// base is used. Callers append paths that begin with a slash.
std::string weixin_api_base_url(const WeixinAccountConfig& account) {
  if (account.api_base_url) {
    std::string_view base = platform::utf::trim_blanks(*account.api_base_url);
    if (!base.empty()) return std::string(base);
  }
  return std::string(kDefaultApiBaseUrl);
}

std::string weixin_access_token_url(const WeixinAccountConfig& account) {
  return weixin_api_base_url(account) +
         "/cgi-bin/token?grant_type=client_credential&appid=" + account.app_id +
         "&secret=" + account.app_secret;
}

std::string weixin_custom_send_url(const WeixinAccountConfig& account, const std::string& token) {
  return weixin_api_base_url(account) + "/cgi-bin/message/custom/send?access_token=" + token;
}

std::string parse_weixin_error_message(const json::value& answer, const std::string& text) {
  // An answer that is no object, or whose errmsg is missing, blank or not a string, falls through
  // to the raw text, so the error still shows what came back.
  if (const auto* o = answer.if_object())
    if (const auto* m = o->if_contains("errmsg");
        m && m->is_string() && !platform::utf::is_blank(m->get_string()))
      return std::string(m->get_string());
  return text;
}

namespace {

struct Answer {
  int status = 0;
  std::string body;
};

// The request's failure text without the URL: the token URL carries the app secret, the send URL the token.
std::string failure_text(const std::exception& e) {
  // Tested before the general case, so a URL error gets a fixed text and its own text is not
  // passed on.
  if (dynamic_cast<const platform::UrlError*>(&e)) return "invalid API base URL";
  return platform::error_text(e);
}
// Needs a non-null pointer. Rethrowing is how the stored exception is reached; one not derived
// from std::exception passes through to the caller.
std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return failure_text(e);
  }
}

// One request; a failure of the request itself gives its text. A body that is not UTF-8 raises. A refused
// or broken connection comes back as a value rather than raised: while the API is unreachable every reply
// fails that way, and an exception thrown through the request's coroutines cost more than the attempt.
platform::Task<std::variant<Answer, std::string>> call(http::Method method, std::string url,
                                                       std::optional<std::string> body,
                                                       http::Headers headers) {
  // Starts as an Answer with status 0, which every path below replaces with a real answer or a
  // failure text.
  std::variant<Answer, std::string> out;
  // The lambda refers to this coroutine's locals, which is sound because it is awaited to its end
  // here. It moves the body out, so it can run only once.
  if (auto failure = co_await platform::failure_of([&]() -> platform::Task<void> {
        auto got = co_await http::try_fetch(method, url, std::move(body), headers);
        if (auto* refused = std::get_if<http::ClientError>(&got)) {
          out = failure_text(*refused);
        } else {
          http::Response& response = std::get<http::Response>(got);
          // The answer is stored only after its whole body was read; a connection that breaks off
          // midway ends as a failure text, not as a partial answer.
          Answer answer{response.status(), co_await response.text()};
          out = std::move(answer);
        }
      }))
    out = failure_text(failure);
  // Only checks the body, the decoded text is not used. It stands outside failure_of so that its
  // exception reaches the caller instead of becoming a failure text.
  if (auto* answer = std::get_if<Answer>(&out)) platform::utf::decode_strict(answer->body);
  co_return out;
}

}  // namespace

// A missing errcode is no success: {"errcode":0} and {"errcode":"0"} give true, while {} and
// {"errcode":"00"} give false.
bool errcode_is_zero(const json::value& answer) {
  const auto* o = answer.if_object();
  const auto* code = o ? o->if_contains("errcode") : nullptr;
  if (!code) return false;
  if (code->is_string()) return code->get_string() == "0";
  if (platform::json::is_number(*code)) return platform::json::as_int64(*code) == 0;
  return false;
}

platform::Task<Result<std::string>> WeixinClient::load_access_token() const {
  auto got = co_await call(http::Method::Get, weixin_access_token_url(config_), std::nullopt, {});
  if (auto* failure = std::get_if<std::string>(&got))
    co_return ChannelError::connection_failed("Failed to fetch Weixin access token: " + *failure);
  const Answer& answer = std::get<Answer>(got);
  if (answer.status < 200 || answer.status > 299)
    co_return ChannelError::connection_failed("Weixin access token API error " +
                                              std::to_string(answer.status) + ": " + answer.body);
  std::optional<json::value> parsed = platform::json::parse_or_none(answer.body);
  if (!parsed)
    co_return ChannelError::connection_failed("Invalid Weixin access token response: " + answer.body);
  // Success is judged by a non-blank token alone, not by errcode. A 200 answer of
  // {"errcode":1,"errmsg":"bad id"} therefore ends below as "Weixin access token lookup failed:
  // bad id".
  if (const auto* o = parsed->if_object())
    if (const auto* t = o->if_contains("access_token");
        t && t->is_string() && !platform::utf::is_blank(t->get_string()))
      co_return std::string(t->get_string());
  co_return ChannelError::connection_failed("Weixin access token lookup failed: " +
                                            parse_weixin_error_message(*parsed, answer.body));
}

// The settings are read again after the token request was awaited, so the client must outlive this
// task.
platform::Task<Result<SendResult>> WeixinClient::send_text_message(std::string user_id,
                                                                   std::string text) const {
  json::object body;
  body["touser"] = user_id;
  body["msgtype"] = "text";
  body["text"] = json::object{{"content", text}};
  Result<std::string> token = co_await load_access_token();
  // Passed on unchanged, so a failed token step stays a connection failure while a failed send
  // step is a send failure.
  if (!token.ok()) co_return token.error();
  auto got = co_await call(http::Method::Post, weixin_custom_send_url(config_, token.value()),
                           platform::json::write(body), {{"Content-Type", "application/json"}});
  if (auto* failure = std::get_if<std::string>(&got))
    co_return ChannelError::send_message_failed("Failed to send Weixin message: " + *failure);
  const Answer& answer = std::get<Answer>(got);
  if (answer.status < 200 || answer.status > 299)
    co_return ChannelError::send_message_failed("Weixin send API error " + std::to_string(answer.status) +
                                                ": " + answer.body);
  std::optional<json::value> parsed = platform::json::parse_or_none(answer.body);
  if (!parsed) co_return ChannelError::send_message_failed("Invalid Weixin send response: " + answer.body);
  // A 2xx status is not enough, since the API reports refusals in the body. The id is built from
  // the recipient ("abc" gives "wx:abc"), so it does not tell two sends to one user apart.
  if (errcode_is_zero(*parsed)) co_return SendResult{"weixin", "wx:" + user_id, 0, "sent"};
  co_return ChannelError::send_message_failed("Weixin send failed: " +
                                              parse_weixin_error_message(*parsed, answer.body));
}

}  // namespace channels::weixin
