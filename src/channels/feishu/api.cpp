// The REST operations of the open-platform client: sending text, reactions, message and user lookups and
// resource downloads. Each takes the account's held tenant token, opens its own connection and closes it
// when done.

#include <boost/json.hpp>

#include "channels/feishu/client.hpp"
#include "internal/jsonx/record_reader.hpp"
#include "platform/error.hpp"
#include "platform/http/url.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace channels::feishu {

namespace json = boost::json;
namespace http = platform::http;
using channel::ChannelError;
using channel::Result;
using internal::jsonx::Path;
using internal::jsonx::RecordReader;

namespace {

// Rethrows the stored exception to reach its type. One not derived from std::exception is not
// caught here and leaves this function.
std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return request_failure_text(x);
  }
}

// A client on the account's base URL with the token; the base URL must be an origin.
Result<std::shared_ptr<http::Client>> open_client(const FeishuAccountConfig& config, const std::string& token,
                                                  bool json_body,
                                                  std::size_t max_body = http::kMaxBodyBytes) {
  std::string base = feishu_base_url(config.domain);
  try {
    // Request targets here are full paths starting with /open-apis, so a base with a path of its
    // own is refused. The exception is caught below and becomes a connection_failed result.
    if (platform::parse_url(base).target != "/") throw platform::Failure("the base URL has a path");
    // The token is fixed into the client's default headers, so a token renewed later has to be
    // passed with the request, as exchange does.
    http::Headers headers{{"Authorization", "Bearer " + token}};
    if (json_body) headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("Connection", "close");
    http::ClientOptions options;
    options.max_body_bytes = max_body;
    return std::make_shared<http::Client>(base, std::move(headers), options);
  } catch (...) {  // a plain function, no await
    return ChannelError::connection_failed("Failed to create Feishu HTTP client: " +
                                           failure_text(std::current_exception()));
  }
}

// The account's token, then a client on its base URL that sends it (see open_client).
platform::Task<Result<std::shared_ptr<http::Client>>> open_authed_client(
    const FeishuClient& owner, bool json_body, std::size_t max_body = http::kMaxBodyBytes) {
  // The token comes first: without one no client is made and the token's error is the result.
  Result<std::string> token = co_await owner.load_tenant_access_token();
  if (!token.ok()) co_return token.error();
  co_return open_client(owner.config(), token.value(), json_body, max_body);
}

using Exchange = FeishuExchange;

// Reports failures as fields of the result instead of throwing. A failed request sets
// request_error and has no response to read; a failed body read sets read_error but keeps the
// status and content type.
platform::Task<Exchange> exchange_once(http::Client& client, http::Method method, const std::string& target,
                                       std::optional<std::string> body, bool utf8, http::Headers headers) {
  Exchange out;
  // Filled from inside the lambda; it stays empty when the request throws, which is what the later
  // check relies on.
  std::optional<http::Response> response;
  if (auto failure = co_await platform::failure_of([&]() -> platform::Task<void> {
        response.emplace(co_await client.request(method, target, std::move(body), headers));
      }))
    out.request_error = failure_text(failure);
  if (response) {
    out.status = response->status();
    if (auto type = response->header("content-type")) out.content_type = std::string(*type);
    std::optional<std::string> text;
    if (auto failure = co_await platform::failure_of(response->text(), text))
      out.read_error = failure_text(failure);
    else
      out.body = std::move(*text);
    // Downloads pass utf8 as false and keep raw bytes. For text, an invalid byte sets read_error,
    // and since the reply readers test that before the status, a 500 answer with a broken body is
    // reported as a read failure.
    if (!out.read_error && utf8) {
      std::size_t bad = platform::utf::find_invalid(out.body);
      if (bad != std::string::npos) out.read_error = platform::utf::Utf8Error(bad).text();
    }
  }
  co_return out;
}

// One request of `owner`'s account and its whole answer. A 401 means the platform refused the held token
// (revoked, or ended early): the request is sent once more with a new token.
platform::Task<Exchange> exchange(const FeishuClient& owner, std::shared_ptr<http::Client> client,
                                  http::Method method, std::string target, std::optional<std::string> body,
                                  bool utf8) {
  // The body is copied here because the repeat below may need it; that second call can then move
  // it.
  Exchange out = co_await exchange_once(*client, method, target, body, utf8, {});
  // If no new token can be had, `out` still holds the first 401 answer and the caller reports that
  // as an API error. A second 401 is returned as it is, so there is no loop.
  if (out.status == 401) {
    owner.forget_tenant_access_token();
    Result<std::string> fresh = co_await owner.load_tenant_access_token();
    if (fresh.ok())
      out = co_await exchange_once(*client, method, target, std::move(body), utf8,
                                   {{"Authorization", "Bearer " + fresh.value()}});
  }
  // Closed here for both outcomes of the exchange, so callers don't close the client themselves.
  client->close();
  co_return out;
}

// Redirects count as failures too: 302 is outside the range.
bool ok_status(int status) { return status >= 200 && status <= 299; }

std::string messages_path(const std::string& message_id) {
  return "/open-apis/im/v1/messages/" + percent_encode(message_id);
}

// The envelope {"code", "msg", "data"?} whose data is decoded by `decode_data`; nothing on any failure.
template <class Data, class F>
std::optional<std::tuple<std::int32_t, std::string, std::optional<Data>>> decode_envelope(
    const json::value& v, F decode_data) {
  // An envelope without data succeeds with an empty inner optional, so callers can tell "no data"
  // from "not decodable".
  try {
    RecordReader r(v, {}, "Envelope");
    auto code = r.get<std::int32_t>("code");
    auto msg = r.get<std::string>("msg");
    std::optional<Data> data;
    // Data is decoded whatever the code says, so data that doesn't fit makes the whole envelope
    // undecodable, even when the code and msg are fine. Callers then report the raw body instead
    // of msg.
    if (const auto* d = r.object().if_contains("data")) data = decode_data(*d);
    // Both members must be known to exist before they are dereferenced in the next statement.
    r.require({"msg", "code"});
    return std::tuple(*code, std::move(*msg), std::move(data));
  } catch (const platform::json::DecodeError&) {
    return std::nullopt;
  }
}

// {"items": [...]} with each item decoded by T::from_json.
template <class T>
std::vector<T> decode_items(const json::value& v) {
  // Throws DecodeError for a missing or non-array "items" and for an item that does not decode, so
  // one bad entry rejects the whole list. An empty array gives an empty list.
  RecordReader r(v, {}, "Data");
  const auto* items = r.object().if_contains("items");
  if (!items) throw platform::json::DecodeError(platform::json::missing_field("items"));
  if (!items->is_array()) throw platform::json::DecodeError(std::string(platform::json::kExpectedArray));
  std::vector<T> out;
  for (const auto& item : items->get_array()) out.push_back(T::from_json(item));
  return out;
}

}  // namespace

// Picks the id type from an explicit prefix, which is cut off, or else from the id's own shape.
// "user_id:42" gives {"user_id", "42"}, and "user:ou_7" gives {"open_id", "ou_7"}. A bare "ou_7"
// is kept whole as an open_id, and anything else is taken as a chat_id.
std::pair<std::string, std::string> detect_receive_id_type(std::string_view id) {
  struct Prefix {
    std::string_view prefix, type;
  };
  // Explicit prefixes are tried before the "ou_" test, so "chat:ou_5" stays a chat_id. The colon
  // keeps "user:" from matching "user_id:42", so the order of these entries does not matter.
  for (const Prefix& p : {Prefix{"chat:", "chat_id"}, Prefix{"user:", "open_id"},
                          Prefix{"open_id:", "open_id"}, Prefix{"user_id:", "user_id"}})
    if (id.starts_with(p.prefix)) return {std::string(p.type), std::string(id.substr(p.prefix.size()))};
  if (id.starts_with("ou_")) return {"open_id", std::string(id)};
  return {"chat_id", std::string(id)};
}

json::value build_text_content(const std::string& text) { return json::object{{"text", text}}; }

// ---- sending text ----

platform::Task<Result<channel::SendResult>> FeishuClient::send_text_message(
    std::string receive_id, std::string text, std::optional<std::string> reply_to,
    bool reply_in_thread) const {
  Result<std::shared_ptr<http::Client>> client = co_await open_authed_client(*this, true);
  if (!client.ok()) co_return client.error();
  // The content is a JSON document carried as a string inside the JSON body, so it is serialised
  // twice: the text hi becomes "content": "{\"text\":\"hi\"}".
  std::string content = platform::json::write(build_text_content(text));
  std::string target, failure_prefix;
  json::object body;
  // An empty reply_to counts as no reply. A reply is addressed by the message it answers and
  // ignores receive_id; a new message ignores reply_in_thread.
  if (reply_to && !reply_to->empty()) {
    target = messages_path(*reply_to) + "/reply";
    failure_prefix = "Failed to send Feishu reply: ";
    body["content"] = content;
    body["msg_type"] = "text";
    body["reply_in_thread"] = reply_in_thread;
  } else {
    auto [type, id] = detect_receive_id_type(receive_id);
    // The type is one of the fixed names from detect_receive_id_type, so it can go into the query
    // unencoded.
    target = "/open-apis/im/v1/messages?receive_id_type=" + type;
    failure_prefix = "Failed to send Feishu message: ";
    body["receive_id"] = id;
    body["msg_type"] = "text";
    body["content"] = content;
  }
  Exchange x =
      co_await exchange(*this, client.value(), http::Method::Post, target, platform::json::write(body), true);
  co_return read_send_reply(x, failure_prefix);
}

// The checks go from the outside in: request, body read, HTTP status, JSON, envelope, then the
// platform's own code. Each step relies on the ones before it, so the order has to stay; the body,
// for example, means nothing after a read error.
Result<channel::SendResult> read_send_reply(const FeishuExchange& x, const std::string& failure_prefix) {
  if (x.request_error) return ChannelError::send_message_failed(failure_prefix + *x.request_error);
  if (x.read_error)
    return ChannelError::send_message_failed("Failed to read Feishu response body: " + *x.read_error);
  if (!ok_status(x.status))
    return ChannelError::send_message_failed("Feishu API error " + std::to_string(x.status) + ": " + x.body);
  std::optional<json::value> parsed = platform::json::parse_or_none(x.body);
  if (!parsed) return ChannelError::send_message_failed("Invalid Feishu response: " + x.body);
  auto envelope = decode_envelope<std::string>(*parsed, [](const json::value& d) {
    RecordReader r(d, {}, "FeishuMessageData");
    auto id = r.get<std::string>("message_id");
    // Data without a message_id fails the whole envelope, whereas an envelope with no data at all
    // passes.
    r.require({"message_id"});
    return *id;
  });
  if (!envelope) return ChannelError::send_message_failed("Failed to decode Feishu response: " + x.body);
  auto& [code, msg, data] = *envelope;
  // A 2xx status is not yet success: the platform can still refuse in the envelope, with a
  // non-zero code and its reason in msg.
  if (code != 0) return ChannelError::send_message_failed("Feishu send failed: " + msg);
  // With a zero code and no data the send counts as done, and the message id is empty.
  return channel::SendResult{"feishu", data.value_or(""), 0, "sent"};
}

// ---- reactions ----

Result<std::string> parse_reaction_id(const json::value& body, const std::string& context) {
  // Walks down through pointers, so a body or data of the wrong type ends up as a missing id
  // rather than an exception.
  const auto* o = body.if_object();
  const auto* data = o ? o->if_contains("data") : nullptr;
  // A blank id is treated as missing, because remove_message_reaction later needs it in its path.
  // A usable id is returned untrimmed.
  const auto* id = data && data->is_object() ? data->get_object().if_contains("reaction_id") : nullptr;
  if (id && id->is_string() && !platform::utf::is_blank(id->get_string()))
    return std::string(id->get_string());
  return ChannelError::send_message_failed(context + ": missing reaction_id");
}

platform::Task<Result<FeishuReactionIndicatorState>> FeishuClient::add_message_reaction(
    std::string message_id, std::string emoji_type) const {
  Result<std::shared_ptr<http::Client>> client = co_await authed_feishu_http_client(*config_);
  if (!client.ok()) co_return client.error();
  json::object body{{"reaction_type", json::object{{"emoji_type", emoji_type}}}};
  Exchange x = co_await exchange(*this, client.value(), http::Method::Post,
                                 messages_path(message_id) + "/reactions", platform::json::write(body), true);
  const std::string context = "Failed to add Feishu reaction";
  if (x.request_error) co_return ChannelError::send_message_failed(context + ": " + *x.request_error);
  if (x.read_error)
    co_return ChannelError::send_message_failed("Failed to read Feishu reaction response: " + *x.read_error);
  if (!ok_status(x.status))
    co_return ChannelError::send_message_failed("Feishu reaction API error " + std::to_string(x.status) +
                                                ": " + x.body);
  std::optional<json::value> parsed = platform::json::parse_or_none(x.body);
  if (!parsed) co_return ChannelError::send_message_failed("Invalid Feishu reaction response: " + x.body);
  // Code and msg are checked before the id is looked for, so a refusal that carries no data is
  // reported with the platform's own msg and not as a missing reaction_id.
  Result<CodeMsg> envelope = parse_json_code_msg(*parsed, context);
  if (!envelope.ok()) co_return envelope.error();
  if (envelope.value().code != 0)
    co_return ChannelError::send_message_failed("Feishu reaction failed: " + envelope.value().msg);
  Result<std::string> id = parse_reaction_id(*parsed, context);
  if (!id.ok()) co_return id.error();
  // This state is what remove_message_reaction takes back: the platform's reaction id together
  // with the message it belongs to.
  co_return FeishuReactionIndicatorState{message_id, id.value(), emoji_type};
}

platform::Task<Result<void>> FeishuClient::remove_message_reaction(
    FeishuReactionIndicatorState reaction) const {
  Result<std::shared_ptr<http::Client>> client = co_await authed_feishu_http_client(*config_);
  if (!client.ok()) co_return client.error();
  // Needs both ids from the stored state; the emoji type plays no part in the removal.
  Exchange x = co_await exchange(
      *this, client.value(), http::Method::Delete,
      messages_path(reaction.message_id) + "/reactions/" + percent_encode(reaction.reaction_id), std::nullopt,
      true);
  if (x.request_error)
    co_return ChannelError::send_message_failed("Failed to remove Feishu reaction: " + *x.request_error);
  if (x.read_error)
    co_return ChannelError::send_message_failed("Failed to read Feishu reaction removal response: " +
                                                *x.read_error);
  if (!ok_status(x.status))
    co_return ChannelError::send_message_failed("Feishu reaction removal API error " +
                                                std::to_string(x.status) + ": " + x.body);
  std::optional<json::value> parsed = platform::json::parse_or_none(x.body);
  if (!parsed)
    co_return ChannelError::send_message_failed("Invalid Feishu reaction removal response: " + x.body);
  // Success depends on the code alone; nothing is read from the reply's data.
  Result<CodeMsg> envelope = parse_json_code_msg(*parsed, "Failed to remove Feishu reaction");
  if (!envelope.ok()) co_return envelope.error();
  if (envelope.value().code != 0)
    co_return ChannelError::send_message_failed("Feishu reaction removal failed: " + envelope.value().msg);
  co_return Result<void>();
}

// ---- message lookups ----

FeishuMessageLookupItem FeishuMessageLookupItem::from_json(const json::value& v, const Path& path) {
  // Only message_id and chat_id are required. The other members may be absent, so users of an item
  // must check them.
  RecordReader r(v, path, "FeishuMessageLookupItem");
  FeishuMessageLookupItem item;
  auto id = r.get<std::string>("message_id");
  auto chat = r.get<std::string>("chat_id");
  item.chat_type = r.get<std::string>("chat_type");
  item.create_time = r.get<std::string>("create_time");
  item.thread_id = r.get<std::string>("thread_id");
  item.upper_message_id = r.get<std::string>("upper_message_id");
  item.msg_type = r.get<std::string>("msg_type");
  // An absent body leaves item.body untouched, while a body object without content gives a body
  // whose content is empty. The extended path lets a decoding error name the member inside the
  // body.
  if (const auto* body = r.object().if_contains("body")) {
    RecordReader b(*body, internal::jsonx::with_key(path, "body"), "FeishuMessageLookupBody");
    item.body = FeishuMessageLookupBody{b.get<std::string>("content")};
  }
  if (const auto* sender = r.object().if_contains("sender")) {
    RecordReader s(*sender, internal::jsonx::with_key(path, "sender"), "FeishuMessageLookupSender");
    item.sender = FeishuMessageLookupSender{s.get<std::string>("id"), s.get<std::string>("sender_type")};
  }
  // Has to run before the two ids are dereferenced.
  r.require({"message_id", "chat_id"});
  item.message_id = std::move(*id);
  item.chat_id = std::move(*chat);
  return item;
}

// Follows the same order of checks as read_send_reply, but its failures are connection_failed, not
// send_message_failed. The prefix is used just for a failed request; the later errors have fixed
// texts.
Result<std::vector<FeishuMessageLookupItem>> read_lookup_reply(const FeishuExchange& x,
                                                               const std::string& fetch_prefix) {
  if (x.request_error) return ChannelError::connection_failed(fetch_prefix + *x.request_error);
  if (x.read_error)
    return ChannelError::connection_failed("Failed to read Feishu lookup response body: " + *x.read_error);
  if (!ok_status(x.status))
    return ChannelError::connection_failed("Feishu lookup API error " + std::to_string(x.status) + ": " +
                                           x.body);
  std::optional<json::value> parsed = platform::json::parse_or_none(x.body);
  if (!parsed) return ChannelError::connection_failed("Invalid Feishu lookup response: " + x.body);
  auto envelope = decode_envelope<std::vector<FeishuMessageLookupItem>>(
      *parsed, [](const json::value& d) { return decode_items<FeishuMessageLookupItem>(d); });
  if (!envelope) return ChannelError::connection_failed("Failed to decode Feishu lookup response: " + x.body);
  auto& [code, msg, data] = *envelope;
  if (code != 0) return ChannelError::connection_failed("Feishu lookup failed: " + msg);
  // No data with a zero code is an empty list, not an error.
  return data ? std::move(*data) : std::vector<FeishuMessageLookupItem>{};
}

namespace {
// One message lookup request of the account at `target`; `fetch_prefix` leads the text of a request that
// failed.
platform::Task<Result<std::vector<FeishuMessageLookupItem>>> lookup_messages(const FeishuClient& owner,
                                                                             std::string target,
                                                                             std::string fetch_prefix) {
  // A lookup is a GET without a body, so no JSON content type is set.
  Result<std::shared_ptr<http::Client>> client = co_await open_authed_client(owner, false);
  if (!client.ok()) co_return client.error();
  Exchange x =
      co_await exchange(owner, client.value(), http::Method::Get, std::move(target), std::nullopt, true);
  co_return read_lookup_reply(x, fetch_prefix);
}
}  // namespace

platform::Task<Result<std::optional<FeishuMessageLookupItem>>> FeishuClient::get_message(
    std::string message_id) const {
  // Uses the multi-message lookup with a single id.
  Result<std::vector<FeishuMessageLookupItem>> items =
      co_await lookup_messages(*this,
                               "/open-apis/im/v1/messages/mget?message_ids=" + percent_encode(message_id) +
                                   "&user_id_type=open_id&card_msg_content_type=raw_card_content",
                               "Failed to fetch Feishu message: ");
  if (!items.ok()) co_return items.error();
  // A message that is not in the answer is a success holding an empty optional, which callers must
  // tell apart from an error. If several items come back, the first is used.
  if (items.value().empty()) co_return std::optional<FeishuMessageLookupItem>();
  co_return std::optional(std::move(items.value().front()));
}

platform::Task<Result<std::vector<FeishuMessageLookupItem>>> FeishuClient::get_message_items(
    std::string message_id) const {
  // Asks for the message by its path and returns the whole list, where get_message keeps one item.
  co_return co_await lookup_messages(
      *this, messages_path(message_id) + "?user_id_type=open_id&card_msg_content_type=raw_card_content",
      "Failed to fetch Feishu message items: ");
}

// ---- users ----

FeishuUser FeishuUser::from_json(const json::value& v, const Path& path) {
  // Nothing is required here: a user without an open_id still decodes, so it can't spoil its
  // batch, and get_user_display_names skips it later.
  RecordReader r(v, path, "FeishuUser");
  return FeishuUser{r.get<std::string>("open_id"), r.get<std::string>("name"),
                    r.get<std::string>("display_name"), r.get<std::string>("nickname"),
                    r.get<std::string>("en_name")};
}

// The first non-blank field wins, in the order listed. With name "  ", no display_name and
// nickname "Al" the result is "Al". The empty string means that no field was usable.
std::string pick_feishu_user_name(const FeishuUser& user) {
  for (const auto* field : {&user.name, &user.display_name, &user.nickname, &user.en_name})
    if (*field && !platform::utf::is_blank(**field)) return **field;
  return "";
}

platform::Task<Result<std::vector<std::pair<std::string, std::string>>>> FeishuClient::get_user_display_names(
    std::vector<std::string> open_ids) const {
  using Names = std::vector<std::pair<std::string, std::string>>;
  Names names;
  // Returns before a token is loaded or a connection is opened.
  if (open_ids.empty()) co_return names;
  Result<std::shared_ptr<http::Client>> client = co_await open_authed_client(*this, false);
  if (!client.ok()) co_return client.error();
  // Keeps one entry per key in order of first appearance; a repeated key takes the later name. The
  // search is linear.
  auto put = [&names](const std::string& key, const std::string& name) {
    for (auto& [k, v] : names)
      if (k == key) {
        v = name;
        return;
      }
    names.emplace_back(key, name);
  };
  // Batches of at most 50 ids: 120 ids give offsets 0, 50 and 100, and the last batch covers
  // indexes 100 to 119.
  for (std::size_t offset = 0; offset < open_ids.size(); offset += 50) {
    std::string ids;
    for (std::size_t i = offset; i < std::min(offset + 50, open_ids.size()); ++i) {
      // The ids are encoded one by one and joined afterwards, so the separating commas stay
      // literal.
      if (i > offset) ids += ",";
      ids += percent_encode(open_ids[i]);
    }
    // exchange closes the client's connection after each batch; the next request opens a new one.
    Exchange x = co_await exchange(*this, client.value(), http::Method::Get,
                                   "/open-apis/contact/v3/users/batch?user_id_type=open_id&user_ids=" + ids,
                                   std::nullopt, true);
    Result<std::vector<FeishuUser>> users = read_user_batch_reply(x);
    // One failed batch fails the whole call, and the names gathered so far are dropped.
    if (!users.ok()) co_return users.error();
    for (const FeishuUser& user : users.value()) {
      std::string key = user.open_id.value_or("");
      std::string name = pick_feishu_user_name(user);
      // Users without a usable id or name are left out, so the result can be shorter than open_ids
      // and callers must look names up by id, not by position.
      if (!platform::utf::is_blank(key) && !platform::utf::is_blank(name)) put(key, name);
    }
  }
  co_return names;
}

Result<std::vector<FeishuUser>> read_user_batch_reply(const FeishuExchange& x) {
  if (x.request_error)
    return ChannelError::connection_failed("Failed to fetch Feishu users: " + *x.request_error);
  if (x.read_error)
    return ChannelError::connection_failed("Failed to read Feishu user batch lookup response body: " +
                                           *x.read_error);
  if (!ok_status(x.status))
    return ChannelError::connection_failed("Feishu user batch lookup API error " + std::to_string(x.status) +
                                           ": " + x.body);
  std::optional<json::value> parsed = platform::json::parse_or_none(x.body);
  if (!parsed) return ChannelError::connection_failed("Invalid Feishu user batch lookup response: " + x.body);
  // The users sit in data.items; a single user that does not decode fails the reply for its batch.
  auto envelope = decode_envelope<std::vector<FeishuUser>>(
      *parsed, [](const json::value& d) { return decode_items<FeishuUser>(d); });
  if (!envelope)
    return ChannelError::connection_failed("Failed to decode Feishu user batch lookup response: " + x.body);
  auto& [code, msg, data] = *envelope;
  if (code != 0) return ChannelError::connection_failed("Feishu user batch lookup failed: " + msg);
  return data ? std::move(*data) : std::vector<FeishuUser>{};
}

// ---- resources ----

platform::Task<Result<DownloadedResource>> FeishuClient::download_message_resource(
    std::string message_id, std::string file_key, std::string resource_type, std::size_t limit_bytes) const {
  // limit_bytes becomes the client's max_body_bytes, replacing the default bound for this
  // download.
  Result<std::shared_ptr<http::Client>> client = co_await open_authed_client(*this, true, limit_bytes);
  if (!client.ok()) co_return client.error();
  // The final false turns off the UTF-8 check, since a resource may be any kind of bytes.
  Exchange x = co_await exchange(*this, client.value(), http::Method::Get,
                                 messages_path(message_id) + "/resources/" + percent_encode(file_key) +
                                     "?type=" + percent_encode(resource_type),
                                 std::nullopt, false);
  co_return read_resource_reply(std::move(x));
}

// Takes the exchange by value so that the downloaded bytes are moved into the result, not copied.
Result<DownloadedResource> read_resource_reply(FeishuExchange x) {
  if (x.request_error)
    return ChannelError::connection_failed("Failed to download Feishu message resource: " + *x.request_error);
  if (x.read_error)
    return ChannelError::connection_failed("Failed to read Feishu message resource: " + *x.read_error);
  // This body was never checked as UTF-8, so it is decoded lossily before it goes into an error
  // text.
  if (!ok_status(x.status))
    return ChannelError::connection_failed("Feishu resource API error " + std::to_string(x.status) + ": " +
                                           platform::utf::decode_lossy(x.body));
  DownloadedResource out{std::move(x.body), std::nullopt};
  if (x.content_type) {
    std::string_view type = *x.content_type;
    // Drops parameters after the first semicolon: "text/plain; charset=utf-8" gives "text/plain".
    // Without a semicolon, find returns npos and substr keeps the whole value. With no content
    // type header, media_type stays empty.
    out.media_type = std::string(platform::utf::trim_blanks(type.substr(0, type.find(';'))));
  }
  return out;
}

}  // namespace channels::feishu
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
