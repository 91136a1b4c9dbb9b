/*
 * Receives Weixin webhook calls, answers them before the message handler runs, and sends the
 * handler's reply later through the account's client. A POST goes through receive, which checks
 * signature, time and replay, stores the message through take_in when a home is set, and has it
 * queued by enqueue; a drain_chat task per account and chat then calls answer, which replies
 * through send. What outlives one call sits in the shared state_. For messages left in the home to
 * be taken over at start, on_register and set_message_handler have to come before it.
 */
#include "channels/weixin/channel.hpp"

#include <algorithm>

#include "channels/intake/log.hpp"
#include "channels/weixin/webhook.hpp"
#include "platform/digest.hpp"
#include "platform/error.hpp"
#include "platform/parse_int.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/lock.hpp"

namespace channels::weixin {

using channel::ChannelError;
using channel::ExtensionResponse;
using channel::Result;

namespace {

template <class V>
V* find_in(std::vector<std::pair<std::string, V>>& items, const std::string& key) {
  for (auto& [k, v] : items)
    if (k == key) return &v;
  return nullptr;
}

template <class V>
const V* find_in(const std::vector<std::pair<std::string, V>>& items, const std::string& key) {
  for (const auto& [k, v] : items)
    if (k == key) return &v;
  return nullptr;
}

// Replaces the value in place and appends only a new key, so an account that is started again
// keeps its position; default_account_id depends on that order.
template <class V>
void put(std::vector<std::pair<std::string, V>>& items, const std::string& key, V value) {
  if (V* at = find_in(items, key))
    *at = std::move(value);
  else
    items.emplace_back(key, std::move(value));
}

std::string query_or_empty(const channel::ExtensionRequest& request, std::string_view name) {
  return request.query_param(name).value_or("");
}

constexpr std::string_view kTokenNotConfigured = "Weixin token not configured";

}  // namespace

WeixinChannel::WeixinChannel() : state_(std::make_shared<State>()) {}

void WeixinChannel::set_clock(const trelmont::clock::Clock& clock) { state_->clock = &clock; }

// Compares whole seconds, with both ends of the window included: a clock at 1700000000999 ms
// counts as 1700000000. Text that parse_int64 rejects is not fresh.
bool WeixinChannel::is_fresh_timestamp(std::string_view timestamp) const {
  std::int64_t seconds = 0;
  try {
    seconds = platform::parse_int64(platform::utf::trim_blanks(timestamp));
  } catch (const platform::IntParseError&) {
    return false;
  }
  const std::int64_t now = state_->clock->now() / 1000;
  // Written so that no value of `seconds` overflows.
  return seconds >= now - kCallbackWindowSeconds && seconds <= now + kCallbackWindowSeconds;
}

namespace {

// When a callback signed at `timestamp` leaves the window: its timestamp's end of the window, not before now;
// one whose time does not read stays for two windows.
std::int64_t leaves_window(const std::string& timestamp, std::int64_t now) {
  std::int64_t leaves = now + 2 * kCallbackWindowSeconds;
  try {
    leaves = platform::parse_int64(platform::utf::trim_blanks(timestamp)) + kCallbackWindowSeconds;
    // NOLINTNEXTLINE(bugprone-empty-catch): an unreadable time leaves with now
  } catch (const platform::IntParseError&) {
  }
  // With a window of W seconds, a timestamp of now - 10 leaves at now + W - 10 and one of now + 10
  // at now + W + 10, which is the last second is_fresh_timestamp would accept the callback.
  return std::max(leaves, now);
}

}  // namespace

// Looks up and records in one call, for a channel without a store. A known signature is reported
// whatever `taken_in` says; an unknown one is recorded only when `taken_in` is true. That is why
// Full is checked last: a callback that will not be recorded needs no room and comes back as New.
SignedCallback WeixinChannel::remember_signed_callback(const std::string& token, const std::string& timestamp,
                                                       const std::string& nonce, std::string_view body,
                                                       bool taken_in) {
  auto& memory = state_->signed_callbacks;
  const std::int64_t now = state_->clock->now() / 1000;
  memory.expire(now);
  // What the signature covers, and nothing the request could change without breaking it: accounts that share
  // a token share their replays.
  std::string key = signed_callback_key(token, timestamp, nonce);
  std::string digest = callback_body_digest(body);
  const SignedCallback found = memory.find(key, digest);
  if (found == SignedCallback::Retry || found == SignedCallback::OtherBody) return found;
  if (!taken_in) return SignedCallback::New;
  if (found == SignedCallback::Full) return found;
  memory.remember(std::move(key), std::move(digest), leaves_window(timestamp, now));
  return SignedCallback::New;
}
WeixinChannel::~WeixinChannel() = default;

// The channel has to be owned by a shared_ptr, because start, receive and enqueue call
// shared_from_this, which throws for an object without such an owner.
std::shared_ptr<WeixinChannel> WeixinChannel::create() {
  return std::shared_ptr<WeixinChannel>(new WeixinChannel());
}

void WeixinChannel::set_message_handler(std::shared_ptr<channel::MessageHandler> handler) {
  state_->message_handler = std::move(handler);
}

channel::ChannelMeta WeixinChannel::meta() const {
  return channel::ChannelMeta{.id = "weixin",
                              .label = "Weixin",
                              .selection_label = "Weixin Official Account (微信公众平台)",
                              .docs_path = "/channels/weixin",
                              .docs_label = "weixin",
                              .blurb = "微信公众号 webhook and custom-service messaging.",
                              .order = 75,
                              .aliases = {"wechat"}};
}

channel::ChannelCapabilities WeixinChannel::capabilities() const {
  channel::ChannelCapabilities c;
  c.chat_types = {channel::ChatType::Direct};
  c.reply = true;
  c.native_commands = true;
  return c;
}

channel::ChannelDockConfig WeixinChannel::dock_config() const {
  return channel::ChannelDockConfig::default_for_channel("weixin");
}

void WeixinChannel::on_register(channel::ExtensionContext context) {
  // The context itself is not kept; its logger reports failures of the answering tasks, and its home keeps
  // the intake logs and the signed callbacks.
  state_->logger = std::move(context.logger);
  // The first non-empty home stays; a later registration replaces the logger alone. Without a home
  // callbacks_store remains null, and receive takes that as the sign to work in memory.
  if (!context.home.empty() && state_->intake_dir.empty()) {
    state_->intake_dir = intake::intake_dir_for_home(context.home);
    state_->callbacks_store =
        std::make_shared<SignedCallbackStore>(state_->intake_dir + "/weixin-callbacks.log");
  }
}

void WeixinChannel::log_error(const std::string& text) const {
  if (state_->logger && state_->logger->error) state_->logger->error(text);
}

void WeixinChannel::log_info(const std::string& text) const {
  if (state_->logger && state_->logger->info) state_->logger->info(text);
}

void WeixinChannel::configure(channel::ChannelConfig config) {
  // An entry that cannot be read still becomes an account, with the disabled default's empty
  // token, so callbacks that resolve to it are refused. Clearing the recent ids makes a message id
  // seen earlier count as new.
  state_->accounts.clear();
  state_->recent_message_ids.clear();
  for (const auto& [id, value] : config.accounts) state_->accounts.emplace_back(id, get_weixin_config(value));
  state_->config = std::move(config);
}

platform::Task<Result<void>> WeixinChannel::start(std::string account_id, boost::json::value config) {
  // The problem is asked for first because get_weixin_config would turn the same input into a
  // disabled account, and the caller would be told "Channel is not enabled" instead of the cause.
  if (auto problem = weixin_config_problem(config))
    co_return ChannelError::not_configured("Invalid account config: " + *problem);
  WeixinAccountConfig account = get_weixin_config(config);
  if (!account.enabled) co_return ChannelError::not_configured("Channel is not enabled");
  // The started account is the one whose callbacks are taken in, with the token they are signed with.
  put(state_->accounts, account_id, account);
  put(state_->clients, account_id, std::make_shared<const WeixinClient>(std::move(account)));
  put(state_->running, account_id, true);
  // What a gateway that ended left in the account's intake log is answered now that replies can be sent.
  if (!state_->intake_dir.empty() && state_->message_handler)
    tasks_.spawn_ignoring_failure(take_over_logged(shared_from_this(), account_id));
  co_return Result<void>();
}

platform::Task<Result<void>> WeixinChannel::stop(std::string account_id) {
  std::erase_if(state_->clients, [&](const auto& e) { return e.first == account_id; });
  put(state_->running, account_id, false);
  co_return Result<void>();
}

bool WeixinChannel::is_running(const std::string& account_id) const {
  const bool* running = find_in(state_->running, account_id);
  return running && *running;
}

// An account named "default" wins over position; otherwise the first in the list is taken. With
// accounts "shop" and "news" in that order the result is "shop".
std::optional<std::string> WeixinChannel::default_account_id() const {
  if (find_in(state_->accounts, std::string("default"))) return std::string("default");
  if (state_->accounts.empty()) return std::nullopt;
  return state_->accounts.front().first;
}

const WeixinAccountConfig* WeixinChannel::account(const std::string& id) const {
  return find_in(state_->accounts, id);
}

platform::Task<Result<channel::SendResult>> WeixinChannel::send(std::string recipient,
                                                                channel::Message message,
                                                                std::optional<std::string> account_id) {
  // A progress message is reported as updated without being sent. This comes before the account
  // lookup, so it succeeds even with no account configured.
  if (message.message_type == "progress") co_return channel::SendResult{"weixin", message.id, 0, "updated"};
  // The default stands in for a missing id only: an id that is given but has no client is an
  // error, not a reason to use another account.
  std::optional<std::string> id = account_id ? account_id : default_account_id();
  if (!id) co_return ChannelError::not_configured("No configured Weixin account available");
  const auto* found = find_in(state_->clients, *id);
  if (!found) co_return ChannelError::not_configured("Client not initialized for account: " + *id);
  std::shared_ptr<const WeixinClient> client = *found;  // the list may change while the send waits
  co_return co_await client->send_text_message(std::move(recipient), std::move(message.text));
}

std::optional<std::string> WeixinChannel::resolve_account_from_query(
    const channel::ExtensionRequest& request) const {
  if (auto id = request.query_param("account_id"); id && account(*id)) return id;
  return default_account_id();
}

std::optional<std::string> WeixinChannel::resolve_account_for_xml(const channel::ExtensionRequest& request,
                                                                  std::string_view xml) const {
  if (auto id = request.query_param("account_id"); id && account(*id)) return id;
  // The account whose original_id equals the message's ToUserName comes second, after a known
  // account_id in the query and before the default. A body for "gh_1" goes to the account with
  // original_id "gh_1"; an account without an original_id cannot match here.
  if (auto to = xml_tag_value(xml, "ToUserName")) {
    for (const auto& [id, config] : state_->accounts)
      if (config.original_id && *config.original_id == *to) return id;
  }
  return default_account_id();
}

// Tests and records in one step: an id reported as new is already in the list. A caller that then
// fails to take the message in has to call forget_message_id, or the next delivery would be
// dropped as a duplicate. Beyond kRecentMessageIds entries the oldest id is dropped and counts as
// new again.
bool WeixinChannel::is_duplicate_message_id(const std::string& id) {
  auto& recent = state_->recent_message_ids;
  if (std::find(recent.begin(), recent.end(), id) != recent.end()) return true;
  recent.push_back(id);
  if (recent.size() > kRecentMessageIds) recent.pop_front();
  return false;
}

void WeixinChannel::forget_message_id(const std::string& id) {
  auto& recent = state_->recent_message_ids;
  // Searches from the newest end, where an id just added sits. A reverse iterator's base() is one
  // element further on, hence the step: in [a, b, c] with `at` on b, at.base() is c and
  // next(at).base() is b.
  if (auto at = std::find(recent.rbegin(), recent.rend(), id); at != recent.rend())
    recent.erase(std::next(at).base());
}

platform::Task<ExtensionResponse> WeixinChannel::handle_webhook(channel::ExtensionRequest request) {
  if (request.method == "GET") co_return verify(request);
  if (request.method == "POST") co_return co_await receive(std::move(request));
  co_return ExtensionResponse::bad_request("Method not allowed: " + request.method);
}

bool WeixinChannel::refuse_before_body(const channel::ExtensionRequest& request,
                                       ExtensionResponse& refusal) const {
  if (auto answer = refusal_before_body(request)) {
    refusal = std::move(*answer);
    return true;
  }
  return false;
}

// Judges a request from its method and query, before a body is there to name the account. Without
// a known account_id, a signature by any configured token passes, so passing here is not final:
// with accounts A and B, a POST signed with B's token passes, yet receive refuses it if the body
// resolves to A and the tokens differ.
std::optional<ExtensionResponse> WeixinChannel::refusal_before_body(
    const channel::ExtensionRequest& request) const {
  if (request.method != "GET" && request.method != "POST") return std::nullopt;
  const std::string signature = query_or_empty(request, "signature");
  const std::string timestamp = query_or_empty(request, "timestamp");
  const std::string nonce = query_or_empty(request, "nonce");
  std::vector<const WeixinAccountConfig*> candidates;
  if (auto id = request.query_param("account_id"); id && account(*id)) {
    candidates.push_back(account(*id));
  } else {
    for (const auto& [id_, config] : state_->accounts) candidates.push_back(&config);
  }
  // The texts are those handle_webhook gives for the same request.
  if (candidates.empty())
    return ExtensionResponse::bad_request(request.method == "GET"
                                              ? "No matching Weixin account configured for verification"
                                              : "No matching Weixin account configured for webhook");
  bool any_token = false;
  bool signed_ok = false;
  for (const WeixinAccountConfig* config : candidates) {
    // Skipped, not refused: another candidate may have a token.
    if (config->token.empty()) continue;
    any_token = true;
    if (verify_weixin_signature(config->token, signature, timestamp, nonce)) signed_ok = true;
  }
  if (!any_token) return ExtensionResponse::bad_request(kTokenNotConfigured);
  if (!signed_ok) return ExtensionResponse::bad_request("Weixin signature mismatch");
  if (!is_fresh_timestamp(timestamp)) return ExtensionResponse::bad_request(kStaleCallbackText);
  return std::nullopt;
}

ExtensionResponse WeixinChannel::verify(const channel::ExtensionRequest& request) const {
  std::optional<std::string> id = resolve_account_from_query(request);
  if (!id) return ExtensionResponse::bad_request("No matching Weixin account configured for verification");
  const WeixinAccountConfig& config = *account(*id);
  // With an empty token anyone could compute a valid signature.
  if (config.token.empty()) return ExtensionResponse::bad_request(kTokenNotConfigured);
  if (!verify_weixin_signature(config.token, query_or_empty(request, "signature"),
                               query_or_empty(request, "timestamp"), query_or_empty(request, "nonce")))
    return ExtensionResponse::bad_request("Weixin signature mismatch");
  if (!is_fresh_timestamp(query_or_empty(request, "timestamp")))
    return ExtensionResponse::bad_request(std::string(kStaleCallbackText));
  // Nothing is remembered for a verification, so the same request gets the same echo again while
  // its timestamp is fresh.
  return ExtensionResponse::text(query_or_empty(request, "echostr"), 200);
}

// Takes in one POST, and the order of its steps matters. Signature and time come before the replay
// lookup, so a request that fails them neither waits for the store nor leaves a trace in it. With
// a store, the message is on disk before the callback is remembered, and the answer comes last.
platform::Task<ExtensionResponse> WeixinChannel::receive(channel::ExtensionRequest request) {
  auto self = shared_from_this();
  if (!platform::utf::is_valid(request.body))
    co_return ExtensionResponse::bad_request("Invalid UTF-8 in Weixin webhook body");
  const std::string& xml = request.body;
  std::optional<std::string> id = resolve_account_for_xml(request, xml);
  if (!id) co_return ExtensionResponse::bad_request("No matching Weixin account configured for webhook");
  const WeixinAccountConfig& config = *account(*id);
  if (config.token.empty()) co_return ExtensionResponse::bad_request(kTokenNotConfigured);
  // Copied, because `config` refers into the accounts list, which configure or start may change
  // while this coroutine waits below.
  const std::string token = config.token;
  const std::string timestamp = query_or_empty(request, "timestamp");
  const std::string nonce = query_or_empty(request, "nonce");
  if (!verify_weixin_signature(token, query_or_empty(request, "signature"), timestamp, nonce))
    co_return ExtensionResponse::bad_request("Weixin signature mismatch");
  if (!is_fresh_timestamp(timestamp))
    co_return ExtensionResponse::bad_request(std::string(kStaleCallbackText));
  // A callback refused below is not remembered: the platform's retry of it gets the same refusal.
  const bool encrypted = xml_tag_value(xml, "Encrypt").has_value();
  std::shared_ptr<SignedCallbackStore> store = state_->callbacks_store;
  // Without a home the callbacks are remembered, and the messages queued, in the process alone.
  std::optional<trelmont::fsx::LockedFile> held;
  SignedCallback seen = SignedCallback::New;
  std::string key, digest;
  if (store) {
    // The callbacks' file stays held until the callback is remembered: no other gateway of the home takes
    // in the same signature meanwhile.
    if (auto failure = co_await platform::failure_of(
            SignedCallbackStore::hold(store, state_->clock->now() / 1000), held))
      co_return intake_failure(failure);
    // `held` is declared outside this block, so the lock lasts until the coroutine returns,
    // through take_in and the final remember.
    key = signed_callback_key(token, timestamp, nonce);
    digest = callback_body_digest(xml);
    seen = store->memory().find(key, digest);
    // An encrypted callback is refused further down and not remembered, so a full store is no
    // reason to turn it away with 503.
    if (seen == SignedCallback::Full && encrypted) seen = SignedCallback::New;
  } else {
    seen = remember_signed_callback(token, timestamp, nonce, xml, !encrypted);
  }
  // A retry is answered as a success because its first delivery was already dealt with; the same
  // signature over another body is refused. With a full memory the callback is turned away with
  // 503 and not queued, since it could not be recognised when repeated.
  switch (seen) {
    case SignedCallback::New:
      break;
    case SignedCallback::Retry:
      co_return ExtensionResponse::text("success", 200);
    case SignedCallback::OtherBody:
      co_return ExtensionResponse::bad_request(std::string(kReusedSignatureText));
    case SignedCallback::Full:
      co_return ExtensionResponse::text("Too many Weixin callbacks in the replay window", 503);
  }
  if (encrypted) co_return ExtensionResponse::bad_request("Encrypted Weixin webhooks are not supported yet");
  std::optional<channel::Message> message = weixin_incoming_message(xml);
  if (message && !is_duplicate_message_id(message->id) && state_->message_handler) {
    if (!store) {
      enqueue(*id, std::move(*message), std::nullopt);
      co_return ExtensionResponse::text("success", 200);
    }
    // On disk before the answer; a message that cannot be stored is not answered as accepted, and its next
    // delivery is a new one.
    const std::string message_id = message->id;
    if (auto failure = co_await platform::failure_of(take_in(self, *id, std::move(*message)))) {
      // Without this the redelivery would count as a duplicate, be answered "success", and the
      // message would be lost.
      forget_message_id(message_id);
      co_return intake_failure(failure);
    }
  }
  // Has to follow take_in: were the callback remembered first and the storing then failed, the
  // platform's next delivery would be found as a Retry and answered "success" with no message on
  // disk.
  if (store) {
    // A callback whose remembering fails is still remembered by this process; its message, if any, is on
    // disk and answered.
    if (auto failure = co_await platform::failure_of(SignedCallbackStore::remember(
            store, key, digest, leaves_window(timestamp, state_->clock->now() / 1000))))
      log_error("Weixin callback could not be remembered in the home: " + platform::error_text(failure));
  }
  co_return ExtensionResponse::text("success", 200);
}

ExtensionResponse WeixinChannel::intake_failure(std::exception_ptr failure) const {
  const std::string text = platform::error_text(failure);
  log_error("Weixin message could not be taken in: " + text);
  // The platform is told the cause without the home's paths; the log above keeps them.
  const intake::IntakeFailure answer = intake::intake_failure_of(failure);
  return ExtensionResponse::text("Weixin message could not be stored: " + answer.reason, answer.status);
}

// One log object per account, made on first use and shared by take_in, take_over and drain_chat.
// Indexing inserts a null pointer for a new account, which the test below fills.
std::shared_ptr<intake::IntakeLog> WeixinChannel::intake_log(const std::string& account_id) {
  auto& log = state_->intake_logs[account_id];
  if (!log)
    log = std::make_shared<intake::IntakeLog>(
        state_->intake_dir, intake::intake_log_path(state_->intake_dir, "weixin", account_id));
  return log;
}

platform::Task<void> WeixinChannel::take_in(std::shared_ptr<WeixinChannel> self, std::string account_id,
                                            channel::Message message) {
  // Copied before the move into admit, since the callback queues the same message.
  channel::Message queued = message;
  co_await intake::IntakeLog::admit(self->intake_log(account_id), std::move(message),
                                    [self, account_id, queued](intake::Admitted admitted) {
                                      // What a gateway that ended left came before this message.
                                      self->queue_taken_over(account_id, std::move(admitted.taken_over));
                                      // Queued with its entry, so drain_chat can settle it once it
                                      // is answered; without an entry nothing is queued.
                                      if (admitted.entry) self->enqueue(account_id, queued, admitted.entry);
                                    });
}

void WeixinChannel::queue_taken_over(const std::string& account_id,
                                     std::vector<intake::IntakeEntry> orphans) {
  if (orphans.empty()) return;
  log_info("Weixin account " + account_id + ": answering " + std::to_string(orphans.size()) +
           " message(s) a gateway that ended had taken in");
  for (auto& orphan : orphans) enqueue(account_id, std::move(orphan.message), orphan.id);
}

platform::Task<void> WeixinChannel::take_over(std::shared_ptr<WeixinChannel> self, std::string account_id) {
  co_await intake::IntakeLog::take_over(self->intake_log(account_id),
                                        [self, account_id](std::vector<intake::IntakeEntry> orphans) {
                                          self->queue_taken_over(account_id, std::move(orphans));
                                        });
}

// Runs detached from start, so the failure is logged here; the spawn in start would drop it.
platform::Task<void> WeixinChannel::take_over_logged(std::shared_ptr<WeixinChannel> self,
                                                     std::string account_id) {
  if (auto failure = co_await platform::failure_of(take_over(self, account_id)))
    self->log_error("Weixin account " + account_id +
                    ": the messages a gateway that ended had taken in could not be taken over: " +
                    platform::error_text(failure));
}

void WeixinChannel::enqueue(const std::string& account_id, channel::Message message,
                            std::optional<std::string> entry) {
  std::string key = account_id + ":" + message.chat_id;
  // One queue and one task per account and chat, so messages of a chat are answered in the order
  // queued, and a chat waiting for its answer does not hold up another. For account "default" and
  // chat "42" the key is "default:42": the first message creates the queue and starts the task, a
  // second one arriving meanwhile is just appended.
  auto [queue, created] = state_->chat_queues.try_emplace(key);
  queue->second.push_back(State::Queued{std::move(message), std::move(entry)});
  if (created) tasks_.spawn_ignoring_failure(drain_chat(shared_from_this(), std::move(key), account_id));
}

platform::Task<void> WeixinChannel::drain_chat(std::shared_ptr<WeixinChannel> self, std::string key,
                                               std::string account_id) {
  // The key leaves the map when its queue is empty, also when the task is cancelled, so a later message
  // starts a new task.
  struct Forget {
    std::shared_ptr<State> state;
    std::string key;
    ~Forget() { state->chat_queues.erase(key); }
  } forget{self->state_, key};
  // The callback that brought the first message is answered before its handling starts: the task begins
  // on the loop's next turn instead of inside the webhook call that spawned it.
  co_await platform::yield_now();
  for (;;) {
    // Looked up again on each pass, as other chats may be added to or removed from the map while
    // answer waits.
    auto found = self->state_->chat_queues.find(key);
    if (found == self->state_->chat_queues.end() || found->second.empty()) co_return;
    // Taken off the queue before the wait. The queue may then be empty, but its key stays in the
    // map, so enqueue appends to it instead of starting a second task that could answer out of
    // order.
    State::Queued next = std::move(found->second.front());
    found->second.pop_front();
    co_await answer(self, account_id, std::move(next.message));
    // Dealt with, the reply sent or its failure logged: the next gateway does not answer it again. A
    // cancel (the gateway stopping) leaves it in the log for the next one.
    if (next.entry)
      if (auto failure = co_await platform::failure_of(
              intake::IntakeLog::settle(self->intake_log(account_id), *next.entry)))
        self->log_error("Weixin message could not be marked answered in its intake log: " +
                        platform::error_text(failure));
  }
}

// Failures of the handler and of the reply are logged and not passed on, so drain_chat goes on to
// settle this message and take the next one.
platform::Task<void> WeixinChannel::answer(std::shared_ptr<WeixinChannel> self, std::string account_id,
                                           channel::Message message) {
  std::shared_ptr<channel::MessageHandler> handler = self->state_->message_handler;
  std::optional<channel::Message> reply;
  if (auto failure = co_await platform::failure_of(
          handler->handle_message("weixin", account_id, std::move(message)), reply)) {
    self->log_error("Error processing Weixin message: " + platform::error_text(failure));
    co_return;
  }
  // A send can fail in two ways, by a returned error and by an exception: the check inside logs
  // the first, the wrapper catches the second. The lambda captures by reference, which holds
  // because it and the locals outlive this co_await.
  if (auto failure = co_await platform::failure_of([&]() -> platform::Task<void> {
        Result<channel::SendResult> sent = co_await self->send(reply->chat_id, *reply, account_id);
        if (!sent.ok()) self->log_error("Failed to send Weixin response: " + sent.error().debug());
      }))
    self->log_error("Error processing Weixin message: " + platform::error_text(failure));
}

}  // namespace channels::weixin
