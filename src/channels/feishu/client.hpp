#pragma once
// The open-platform client of one Feishu/Lark account. Every REST operation takes the account's tenant
// access token (kept for the process until the expiry the platform gave, less a margin; asked afresh once
// when the platform answers 401), opens a connection to the account's base URL with the token in its
// Authorization header, sends its request(s), reads each answer whole and closes the connection. Failures
// are ChannelError values whose messages name the failed step.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channel/error.hpp"
#include "channel/message.hpp"
#include "channels/feishu/account.hpp"
#include "platform/http/client.hpp"
#include "platform/http/query.hpp"
#include "platform/loop/async.hpp"

namespace channels::feishu {

inline constexpr std::string_view kFeishuBaseUrl = "https://open.feishu.cn";
inline constexpr std::string_view kLarkBaseUrl = "https://open.larksuite.com";
inline constexpr std::string_view kTenantTokenPath = "/open-apis/auth/v3/tenant_access_token/internal";

// "lark", "feishu", a URL starting with http:// or https:// (unchanged), else "https://" + the value.
std::string feishu_base_url(std::string_view domain);

// The text of a failed request to an account's base URL, without the URL: "invalid base URL" for a base URL
// that does not parse, else the error's text form.
std::string request_failure_text(const std::exception& e);

// The answer of one POST to the platform: its status and whole body, or the text of the request's failure.
struct PostedJson {
  int status = 0;
  std::string body;
  std::optional<std::string> failure;
};
// POSTs `body` as compact JSON to `url` with "Content-Type: application/json" and then `headers`. A cancel is
// raised; any other failure of the request is given back as its text (see request_failure_text).
platform::Task<PostedJson> post_json(std::string url, boost::json::value body,
                                     platform::http::Headers headers = {});

// Values inserted into request paths and queries are encoded with it.
using platform::percent_encode;

struct FeishuAccessTokenResponse {
  std::int32_t code = 0;
  std::string msg;
  std::optional<std::string> tenant_access_token;
  std::optional<std::string> app_access_token;
  std::optional<std::int32_t> expire;

  static FeishuAccessTokenResponse from_json(const boost::json::value& v,
                                             const internal::jsonx::Path& path = {});
};

struct FeishuReactionIndicatorState {
  std::string message_id;
  std::string reaction_id;
  std::string emoji_type;
  friend bool operator==(const FeishuReactionIndicatorState&, const FeishuReactionIndicatorState&) = default;
};

struct FeishuMessageLookupBody {
  std::optional<std::string> content;
};

struct FeishuMessageLookupSender {
  std::optional<std::string> id;
  std::optional<std::string> sender_type;
};

// One message as the lookup calls return it.
struct FeishuMessageLookupItem {
  std::string message_id;
  std::string chat_id;
  std::optional<std::string> chat_type;
  std::optional<std::string> create_time;
  std::optional<std::string> thread_id;
  std::optional<std::string> upper_message_id;
  std::optional<std::string> msg_type;
  std::optional<FeishuMessageLookupBody> body;
  std::optional<FeishuMessageLookupSender> sender;

  static FeishuMessageLookupItem from_json(const boost::json::value& v,
                                           const internal::jsonx::Path& path = {});
};

struct FeishuUser {
  std::optional<std::string> open_id, name, display_name, nickname, en_name;
  static FeishuUser from_json(const boost::json::value& v, const internal::jsonx::Path& path = {});
};
// The first non-blank of name, display_name, nickname and en_name, unchanged; empty when none.
std::string pick_feishu_user_name(const FeishuUser& user);

// (receive_id_type, id): "chat:" -> chat_id, "user:" and "open_id:" -> open_id, "user_id:" -> user_id (the
// prefix removed); "ou_" -> open_id and anything else -> chat_id (unchanged).
std::pair<std::string, std::string> detect_receive_id_type(std::string_view receive_id);
// {"text": text}
boost::json::value build_text_content(const std::string& text);
// The reaction id of an add answer; SendMessageFailed "<context>: missing reaction_id".
channel::Result<std::string> parse_reaction_id(const boost::json::value& body, const std::string& context);

inline constexpr std::size_t kDefaultResourceLimitBytes = 64u << 20;

struct DownloadedResource {
  std::string bytes;
  std::optional<std::string> media_type;
};

// One request to the platform and its whole answer as the client reads it: a failure before the answer or
// while reading it (invalid UTF-8 included, for the JSON calls) kept as text, else the status, body and
// Content-Type.
struct FeishuExchange {
  std::optional<std::string> request_error;
  std::optional<std::string> read_error;
  int status = 0;
  std::string body;
  std::optional<std::string> content_type;
};

// The readers of the answers: a send (the new message's id), a message lookup (its items), a user batch
// lookup (its users) and a resource download (the bytes and the media type). A failure is a ChannelError
// whose text starts with the operation's `prefix` for a request failure, else names what went wrong.
channel::Result<channel::SendResult> read_send_reply(const FeishuExchange& x, const std::string& prefix);
channel::Result<std::vector<FeishuMessageLookupItem>> read_lookup_reply(const FeishuExchange& x,
                                                                        const std::string& prefix);
channel::Result<std::vector<FeishuUser>> read_user_batch_reply(const FeishuExchange& x);
channel::Result<DownloadedResource> read_resource_reply(FeishuExchange x);

class FeishuClient {
 public:
  explicit FeishuClient(std::shared_ptr<const FeishuAccountConfig> config) : config_(std::move(config)) {}
  explicit FeishuClient(FeishuAccountConfig config)
      : config_(std::make_shared<const FeishuAccountConfig>(std::move(config))) {}

  const FeishuAccountConfig& config() const { return *config_; }
  // The account's held token while it is fresh, else a new one from the platform (then held).
  platform::Task<channel::Result<std::string>> load_tenant_access_token() const;
  // Drops the account's held token (the platform refused it), so the next load asks afresh.
  void forget_tenant_access_token() const;

  // A text message as the bot: a reply to `reply_to_message_id` when it is given and not empty (in its thread
  // when `reply_in_thread`), else a new message to `receive_id`.
  platform::Task<channel::Result<channel::SendResult>> send_text_message(
      std::string receive_id, std::string text, std::optional<std::string> reply_to_message_id,
      bool reply_in_thread = false) const;
  platform::Task<channel::Result<FeishuReactionIndicatorState>> add_message_reaction(
      std::string message_id, std::string emoji_type) const;
  platform::Task<channel::Result<void>> remove_message_reaction(FeishuReactionIndicatorState reaction) const;
  // One message by id (none when the platform returns no item).
  platform::Task<channel::Result<std::optional<FeishuMessageLookupItem>>> get_message(
      std::string message_id) const;
  // A message together with the messages it contains.
  platform::Task<channel::Result<std::vector<FeishuMessageLookupItem>>> get_message_items(
      std::string message_id) const;
  // Open id -> display name, asked 50 ids per request; an empty list makes no request.
  platform::Task<channel::Result<std::vector<std::pair<std::string, std::string>>>> get_user_display_names(
      std::vector<std::string> open_ids) const;
  // The bytes and media type of a resource of a message; a body past `limit_bytes` fails.
  platform::Task<channel::Result<DownloadedResource>> download_message_resource(
      std::string message_id, std::string file_key, std::string resource_type,
      std::size_t limit_bytes = kDefaultResourceLimitBytes) const;

 private:
  // One token request to the platform: the answer with a non-empty tenant_access_token, or the failure.
  platform::Task<channel::Result<FeishuAccessTokenResponse>> fetch_tenant_access_token() const;

  std::shared_ptr<const FeishuAccountConfig> config_;
};

// A client bound to the origin of the account's base URL with the three default headers (Authorization with
// the account's token, Content-Type application/json, Connection close). The caller closes it when done.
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
