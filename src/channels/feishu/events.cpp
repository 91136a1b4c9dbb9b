// Feishu event intake: the webhook and frame dispatch, message intake with merged-forward rendering, and the
// reaction, card-action and membership events handed to the gateway as channel events.

#include <boost/json.hpp>
#include <set>

#include "channels/feishu/channel.hpp"
#include "channels/feishu/render.hpp"
#include "channels/intake/log.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "platform/parse_int.hpp"
#include "platform/text/utf.hpp"

namespace channels::feishu {

namespace json = boost::json;
using channel::ExtensionResponse;

namespace {

const json::value* member(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

std::optional<std::string> string_at(const json::value& v, std::string_view key) {
  const json::value* m = member(v, key);
  if (m && m->is_string()) return std::string(m->get_string());
  return std::nullopt;
}

std::optional<std::int64_t> parse_i64(const std::string& text) {
  try {
    return platform::parse_int64(text);
  } catch (const platform::IntParseError&) {
    return std::nullopt;
  }
}

// A channel event of `type` from the account, for the gateway's handler.
channel::ChannelEvent feishu_event(const std::string& account_id, std::string type) {
  channel::ChannelEvent e;
  e.channel = "feishu";
  e.account_id = account_id;
  e.event_type = std::move(type);
  return e;
}

// JSON null for none, else a one-element array holding the text.
json::value wrapped(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return json::array{json::value(*v)};
}

}  // namespace

// ---- merged forwards ----

std::string feishu_user_cache_key(const std::string& account_id, const std::string& sender_id) {
  return account_id + ":" + sender_id;
}

std::optional<std::string> FeishuChannel::cached_user_name(const std::string& account_id,
                                                           const std::string& sender_id) const {
  const std::string* name = state_->user_name_cache.find(feishu_user_cache_key(account_id, sender_id));
  return name ? std::optional(*name) : std::nullopt;
}

void FeishuChannel::cache_user_name(const std::string& account_id, const std::string& sender_id,
                                    std::string name) const {
  state_->user_name_cache.put(feishu_user_cache_key(account_id, sender_id), std::move(name));
}

std::vector<std::string> collect_forward_sender_ids(const std::vector<FeishuMessageLookupItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (!item.sender || !item.sender->id || item.sender->sender_type != "user") continue;
    const std::string& id = *item.sender->id;
    if (platform::utf::is_blank(id) || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(id);
  }
  return out;
}

platform::Task<NameMap> FeishuChannel::resolve_forward_sender_names(
    FeishuClient client, std::string account_id, std::vector<FeishuMessageLookupItem> items) const {
  NameMap names;
  std::vector<std::string> missing;
  for (const std::string& id : collect_forward_sender_ids(items)) {
    std::optional<std::string> cached = cached_user_name(account_id, id);
    if (cached && !platform::utf::is_blank(*cached))
      names.emplace_back(id, *cached);
    else
      missing.push_back(id);
  }
  if (missing.empty()) co_return names;
  auto found = co_await client.get_user_display_names(missing);
  if (!found.ok()) co_return names;
  for (const std::string& id : missing) {
    std::string name;
    for (const auto& [k, v] : found.value())
      if (k == id) name = v;
    cache_user_name(account_id, id, name);
    if (!platform::utf::is_blank(name)) names.emplace_back(id, name);
  }
  co_return names;
}

std::string indent_text(std::string_view text, std::string_view prefix) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find('\n', start);
    out += prefix;
    out += text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (at == std::string_view::npos) break;
    out += '\n';
    start = at + 1;
  }
  return out;
}

std::string resolve_merge_forward_sender_name(const FeishuMessageLookupItem& item, const NameMap& names) {
  if (!item.sender || !item.sender->id) return "unknown";
  if (item.sender->sender_type == "user")
    for (const auto& [id, name] : names)
      if (id == *item.sender->id) return name;
  return *item.sender->id;
}

namespace {

using Children = std::vector<std::pair<std::string, std::vector<const FeishuMessageLookupItem*>>>;

std::string wrap_forward(const std::string& tree) {
  if (platform::utf::is_blank(tree)) return "<forwarded_messages/>";
  return "<forwarded_messages>\n" + tree + "\n</forwarded_messages>";
}

// Each message id is expanded at most once per rendering, so a cycle in the item list ends.
std::string format_tree(const std::string& parent, const Children& children, const NameMap& names,
                        std::set<std::string>& expanded) {
  if (!expanded.insert(parent).second) return "";
  const std::vector<const FeishuMessageLookupItem*>* list = nullptr;
  for (const auto& [id, items] : children)
    if (id == parent) list = &items;
  if (!list) return "";
  std::string out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const FeishuMessageLookupItem& item = *(*list)[i];
    if (i) out += "\n";
    out += "[" + item.create_time.value_or("unknown") + "] " +
           resolve_merge_forward_sender_name(item, names) + ":\n";
    std::string body;
    if (item.msg_type == "merge_forward") {
      body = wrap_forward(format_tree(item.message_id, children, names, expanded));
    } else {
      std::string content = item.body && item.body->content ? *item.body->content : "{}";
      body = parse_feishu_message_content(content, item.msg_type.value_or("text")).value_or("[unsupported]");
    }
    out += indent_text(body, "    ");
  }
  return out;
}

}  // namespace

std::string format_merge_forward_items(const std::string& root_id,
                                       const std::vector<FeishuMessageLookupItem>& items,
                                       const NameMap& names) {
  Children children;
  for (const auto& item : items) {
    if (item.message_id == root_id && !item.upper_message_id) continue;
    std::string parent = item.upper_message_id.value_or(root_id);
    auto at =
        std::find_if(children.begin(), children.end(), [&](const auto& e) { return e.first == parent; });
    if (at == children.end()) {
      children.emplace_back(parent, std::vector<const FeishuMessageLookupItem*>{});
      at = std::prev(children.end());
    }
    at->second.push_back(&item);
  }
  std::set<std::string> expanded;
  return wrap_forward(format_tree(root_id, children, names, expanded));
}

platform::Task<std::string> FeishuChannel::parse_merge_forward_content(std::string account_id,
                                                                       std::string message_id) const {
  const FeishuClient* found = state_->clients.find(account_id);
  if (!found) co_return "<forwarded_messages/>";
  FeishuClient client = *found;
  auto items = co_await client.get_message_items(message_id);
  if (!items.ok() || items.value().empty()) co_return "<forwarded_messages/>";
  NameMap names = co_await resolve_forward_sender_names(client, account_id, items.value());
  co_return format_merge_forward_items(message_id, items.value(), names);
}

// ---- message intake ----

bool is_expired_message(std::int64_t create_time_ms, std::int64_t now_ms) {
  return create_time_ms > 0 && now_ms - create_time_ms > kStaleMessageMs;
}

std::vector<channel::Attachment> build_feishu_attachments(const json::value& content, std::string_view type) {
  if (!content.is_object()) return {};
  struct Kind {
    std::string_view type, key, mime, kind;
  };
  static const Kind kKinds[] = {{"image", "image_key", "image/*", "image"},
                                {"file", "file_key", "application/octet-stream", "file"},
                                {"media", "file_key", "application/octet-stream", "file"},
                                {"audio", "file_key", "audio/*", "audio"},
                                {"video", "file_key", "video/*", "video"}};
  for (const Kind& k : kKinds) {
    if (k.type != type) continue;
    std::optional<std::string> key = string_at(content, k.key);
    if (!key || (type == "image" && platform::utf::is_blank(*key))) return {};
    channel::Attachment a;
    a.id = *key;
    a.mime_type = std::string(k.mime);
    a.url = "feishu://" + std::string(k.kind) + "/" + *key;
    if (k.kind == "file") a.filename = string_at(content, "file_name");
    return {a};
  }
  return {};
}

std::vector<channel::Attachment> parse_feishu_attachments(std::string_view content, std::string_view type) {
  try {
    return build_feishu_attachments(platform::json::parse(content), type);
  } catch (const platform::json::ParseError&) {
    return {};
  }
}

platform::Task<std::optional<std::string>> FeishuChannel::parse_event_message_content(
    std::string content, std::string type, std::string account_id, std::string message_id) const {
  if (type == "merge_forward") co_return co_await parse_merge_forward_content(account_id, message_id);
  co_return parse_feishu_message_content(content, type);
}

platform::Task<ExtensionResponse> FeishuChannel::handle_feishu_message(json::value envelope,
                                                                       EventSource source) const {
  auto admitted = admit_event(envelope, source, "No matching Feishu account configured for event");
  if (auto* answer = std::get_if<ExtensionResponse>(&admitted)) co_return *answer;
  std::string account_id = std::get<std::string>(admitted);
  const json::value& event = *member(envelope, "event");
  const json::value* message = member(event, "message");
  if (!message) co_return ExtensionResponse::bad_request("Missing message payload");
  std::optional<std::string> message_id = string_at(*message, "message_id");
  if (!message->is_object() || !message_id) co_return ExtensionResponse::bad_request("Missing message_id");
  if (is_duplicate_message_id(*message_id)) co_return ExtensionResponse::ok();
  std::string type = string_at(*message, "message_type").value_or("text");
  std::optional<std::string> sender_id;
  if (const json::value* sender = member(event, "sender"))
    if (const json::value* ids = member(*sender, "sender_id"); ids && ids->is_object())
      for (std::string_view key : {"open_id", "user_id", "union_id"})
        if (!sender_id) sender_id = string_at(*ids, key);
  if (!sender_id) co_return ExtensionResponse::bad_request("Missing sender_id");
  std::optional<std::string> chat_id = string_at(*message, "chat_id");
  if (!chat_id) co_return ExtensionResponse::bad_request("Missing chat_id");
  std::int64_t create_time = 0;
  if (auto text = string_at(*message, "create_time"))
    if (auto parsed = parse_i64(*text)) create_time = *parsed;
  if (is_expired_message(create_time, state_->clock->now())) co_return ExtensionResponse::ok();
  std::optional<std::string> thread_id = string_at(*message, "thread_id");
  if (!thread_id)
    if (auto parent = string_at(*message, "msg_parent_id"); parent && *parent != *message_id)
      thread_id = parent;
  if (!thread_id) thread_id = string_at(*message, "msg_root_id");

  std::optional<std::string> raw = string_at(*message, "content");
  std::optional<std::string> text;
  if (raw) text = co_await parse_event_message_content(*raw, type, account_id, *message_id);
  if (!text) co_return ExtensionResponse::ok();

  channel::Message m;
  m.id = *message_id;
  m.channel = "feishu";
  m.sender_id = *sender_id;
  m.chat_id = *chat_id;
  m.text = *text;
  m.message_type = type;
  m.timestamp = channel::narrow_time_ms(create_time);
  m.thread_id = thread_id;
  m.attachments = parse_feishu_attachments(raw.value_or(""), type);

  std::shared_ptr<channel::MessageHandler> handler = state_->message_handler;
  if (!handler) co_return ExtensionResponse::ok();
  std::string key = feishu_queue_key(account_id, m.chat_id, m.thread_id);
  if (is_abort_text(m.text)) {
    bool force = is_force_abort_text(m.text);
    request_queue_cancel(key);
    co_await send_cancel_acknowledgement(account_id, m.chat_id, m.id, m.thread_id, force);
    channel::ChannelEvent cancel = feishu_event(account_id, force ? "force_cancel" : "cancel");
    cancel.timestamp = m.timestamp;
    cancel.data.as_object()["chat_id"] = m.chat_id;
    cancel.data.as_object()["thread_id"] = m.thread_id ? json::value(*m.thread_id) : json::value(nullptr);
    cancel.data.as_object()["message_id"] = m.id;
    cancel.data.as_object()["content"] = m.text;
    co_await handler->handle_event("feishu", account_id, std::move(cancel));
    co_return ExtensionResponse::ok();
  }
  if (state_->intake_dir.empty()) {
    queue_message(account_id, std::move(m), std::nullopt, handler);
    co_return ExtensionResponse::ok();
  }
  // On disk before the acknowledgement; an event that cannot be stored is not acknowledged, so the platform
  // delivers it again, and its ids are forgotten so that delivery is taken in.
  if (auto failure = co_await platform::failure_of(take_in(*this, account_id, std::move(m), handler))) {
    forget_message_id(*message_id);
    if (auto event_id = header_string(envelope, "event_id")) forget_event_id(*event_id);
    co_return intake_failure(failure);
  }
  co_return ExtensionResponse::ok();
}

ExtensionResponse FeishuChannel::intake_failure(std::exception_ptr failure) const {
  const std::string text = platform::error_text(failure);
  log_warn("Feishu message could not be taken in: " + text);
  // The platform is told the cause without the home's paths; the log above keeps them.
  const intake::IntakeFailure answer = intake::intake_failure_of(failure);
  return ExtensionResponse::text("Feishu message could not be stored: " + answer.reason, answer.status);
}

// ---- reactions ----

bool is_own_reaction_target(const FeishuReactionTarget& target, const std::string& app_id) {
  return !platform::utf::is_blank(app_id) && target.sender_type == "app" && target.sender_id == app_id;
}

std::string FeishuChannel::reaction_notifications_mode(const std::string& account_id) const {
  const FeishuAccountConfig* config = state_->accounts.find(account_id);
  if (!config || !config->reaction_notifications) return "own";
  return *config->reaction_notifications;
}

std::string FeishuChannel::feishu_app_id(const std::string& account_id) const {
  const FeishuAccountConfig* config = state_->accounts.find(account_id);
  return config ? config->app_id : "";
}

platform::Task<channel::Result<std::optional<FeishuReactionTarget>>> FeishuChannel::lookup_reaction_message(
    std::string account_id, std::string message_id) const {
  const FeishuClient* found = state_->clients.find(account_id);
  if (!found)
    co_return channel::ChannelError::not_configured("Client not initialized for account: " + account_id);
  FeishuClient client = *found;
  auto item = co_await client.get_message(message_id);
  if (!item.ok()) co_return item.error();
  if (!item.value()) co_return std::optional<FeishuReactionTarget>();
  const FeishuMessageLookupItem& i = *item.value();
  FeishuReactionTarget t;
  t.chat_id = i.chat_id;
  t.chat_type = i.chat_type;
  t.thread_id = i.thread_id;
  if (i.body && i.body->content) t.content = parse_feishu_text_content(*i.body->content);
  t.content_type = i.msg_type;
  if (i.sender) {
    t.sender_id = i.sender->id;
    t.sender_type = i.sender->sender_type;
  }
  co_return std::optional(std::move(t));
}

namespace {
bool should_ignore_reaction_event(const std::optional<std::string>& operator_type,
                                  const std::optional<std::string>& open_id,
                                  const std::optional<std::string>& emoji) {
  return operator_type == "app" || emoji == "Typing" || !open_id || platform::utf::is_blank(*open_id);
}
}  // namespace

platform::Task<ExtensionResponse> FeishuChannel::handle_reaction_event(json::value envelope,
                                                                       EventSource source) const {
  auto admitted = admit_event(envelope, source, "No matching Feishu account configured for reaction event");
  if (auto* answer = std::get_if<ExtensionResponse>(&admitted)) co_return *answer;
  std::string account_id = std::get<std::string>(admitted);
  std::shared_ptr<channel::MessageHandler> handler = state_->message_handler;
  if (!handler) co_return ExtensionResponse::ok();
  const json::value& event = *member(envelope, "event");
  std::optional<std::string> message_id = string_at(event, "message_id");
  if (!event.is_object() || !message_id)
    co_return ExtensionResponse::bad_request("Missing reaction message_id");
  std::optional<std::string> open_id;
  if (const json::value* user = member(event, "user_id")) open_id = string_at(*user, "open_id");
  std::optional<std::string> operator_type = string_at(event, "operator_type");
  std::optional<std::string> emoji;
  if (const json::value* reaction = member(event, "reaction_type"))
    emoji = string_at(*reaction, "emoji_type");
  if (should_ignore_reaction_event(operator_type, open_id, emoji)) co_return ExtensionResponse::ok();
  std::string mode = reaction_notifications_mode(account_id);
  if (mode == "off") co_return ExtensionResponse::ok();
  auto target = co_await lookup_reaction_message(account_id, *message_id);
  if (!target.ok() || !target.value()) co_return ExtensionResponse::ok();
  const FeishuReactionTarget& t = *target.value();
  if (mode == "own" && !is_own_reaction_target(t, feishu_app_id(account_id)))
    co_return ExtensionResponse::ok();
  std::int32_t timestamp = 0;
  if (auto action_time = string_at(event, "action_time")) {
    try {
      timestamp = platform::parse_int32(*action_time);
    } catch (const platform::IntParseError&) {
      timestamp = 0;  // not a 32-bit integer (Feishu's 13-digit times among them)
    }
  }
  channel::ChannelEvent e = feishu_event(account_id, "reaction.added");
  e.timestamp = timestamp;
  e.data.as_object()["message_id"] = *message_id;
  e.data.as_object()["chat_id"] = t.chat_id;
  e.data.as_object()["chat_type"] = wrapped(t.chat_type);
  e.data.as_object()["thread_id"] = wrapped(t.thread_id);
  e.data.as_object()["operator_open_id"] = wrapped(open_id);
  e.data.as_object()["operator_type"] = wrapped(operator_type);
  e.data.as_object()["emoji_type"] = wrapped(emoji);
  e.data.as_object()["content"] = wrapped(t.content);
  e.data.as_object()["content_type"] = wrapped(t.content_type);
  e.data.as_object()["target_sender_id"] = wrapped(t.sender_id);
  e.data.as_object()["target_sender_type"] = wrapped(t.sender_type);
  e.data.as_object()["raw_event"] = event;
  co_await handler->handle_event("feishu", account_id, std::move(e));
  co_return ExtensionResponse::ok();
}

// ---- card actions and membership ----

namespace {
ExtensionResponse toast(std::string_view type, std::string_view content) {
  return ExtensionResponse::json(json::object{{"toast", json::object{{"type", type}, {"content", content}}}});
}
}  // namespace

platform::Task<ExtensionResponse> FeishuChannel::handle_card_action_event(json::value envelope,
                                                                          EventSource source) const {
  auto admitted = admit_event(envelope, source, "No matching Feishu account configured for card action event",
                              toast("info", "Action already processed"));
  if (auto* answer = std::get_if<ExtensionResponse>(&admitted)) co_return *answer;
  std::string account_id = std::get<std::string>(admitted);
  std::shared_ptr<channel::MessageHandler> handler = state_->message_handler;
  if (!handler) co_return ExtensionResponse::json(json::object());
  channel::ChannelEvent e = feishu_event(account_id, "card.action");
  e.data = *member(envelope, "event");
  co_await handler->handle_event("feishu", account_id, std::move(e));
  co_return toast("success", "Action received");
}

platform::Task<ExtensionResponse> FeishuChannel::handle_bot_membership_event(json::value envelope,
                                                                             std::string kind,
                                                                             EventSource source) const {
  auto admitted = admit_event(envelope, source, "No matching Feishu account configured for membership event");
  if (auto* answer = std::get_if<ExtensionResponse>(&admitted)) co_return *answer;
  std::string account_id = std::get<std::string>(admitted);
  std::shared_ptr<channel::MessageHandler> handler = state_->message_handler;
  if (!handler) co_return ExtensionResponse::ok();
  channel::ChannelEvent e = feishu_event(account_id, "bot." + kind);
  e.data = *member(envelope, "event");
  co_await handler->handle_event("feishu", account_id, std::move(e));
  co_return ExtensionResponse::ok();
}

// ---- webhook and frame dispatch ----

namespace {

bool is_url_verification_request(const json::value& v) {
  return string_at(v, "type") == "url_verification" && string_at(v, "challenge");
}

}  // namespace

ExtensionResponse FeishuChannel::handle_url_verification(const json::value& body) const {
  std::string account = resolve_account_id().value_or("default");
  const FeishuAccountConfig* config = state_->accounts.find(account);
  if (!config || !config->verify_token || config->verify_token->empty())
    return ExtensionResponse::bad_request("Feishu verify_token not configured");
  if (!verify_request_token(account, body))
    return ExtensionResponse::bad_request("Feishu verify_token mismatch");
  std::optional<std::string> challenge = string_at(body, "challenge");
  if (!challenge) return ExtensionResponse::bad_request("Missing challenge in verification request");
  return ExtensionResponse::json(json::object{{"challenge", *challenge}});
}

namespace {
platform::Task<std::optional<ExtensionResponse>> route(FeishuChannel channel, std::string type,
                                                       json::value envelope, EventSource source) {
  if (type == "im.message.receive_v1")
    co_return co_await channel.handle_feishu_message(std::move(envelope), source);
  if (type == "im.message.reaction.created_v1")
    co_return co_await channel.handle_reaction_event(std::move(envelope), source);
  if (type == "im.chat.member.bot.added_v1")
    co_return co_await channel.handle_bot_membership_event(std::move(envelope), "added", source);
  if (type == "im.chat.member.bot.deleted_v1" || type == "im.chat.member.bot.removed_v1")
    co_return co_await channel.handle_bot_membership_event(std::move(envelope), "removed", source);
  if (type == "card.action.trigger")
    co_return co_await channel.handle_card_action_event(std::move(envelope), source);
  co_return std::nullopt;
}
}  // namespace

platform::Task<ExtensionResponse> FeishuChannel::handle_webhook(channel::ExtensionRequest request) const {
  json::value body;
  try {
    body = request.json();
  } catch (const channel::ExtensionError&) {
    co_return ExtensionResponse::bad_request("Invalid JSON");
  }
  if (request.method == "GET") co_return ExtensionResponse::ok();
  if (request.method != "POST")
    co_return ExtensionResponse::bad_request("Method not allowed: " + request.method);
  if (is_url_verification_request(body)) co_return handle_url_verification(body);
  std::optional<std::string> type = header_string(body, "event_type");
  if (!type) co_return ExtensionResponse::bad_request("Missing event_type in request");
  std::optional<ExtensionResponse> answer =
      co_await route(*this, *type, std::move(body), EventSource::Webhook);
  co_return answer ? std::move(*answer) : ExtensionResponse::ok();
}

platform::Task<ExtensionResponse> FeishuChannel::dispatch_feishu_event_frame(json::value envelope) const {
  std::optional<std::string> type = header_string(envelope, "event_type");
  if (!type) co_return ExtensionResponse::bad_request("Missing Feishu event_type");
  std::optional<ExtensionResponse> answer =
      co_await route(*this, *type, std::move(envelope), EventSource::Connection);
  if (!answer) co_return ExtensionResponse::bad_request("Unsupported Feishu event: " + *type);
  co_return std::move(*answer);
}

}  // namespace channels::feishu
