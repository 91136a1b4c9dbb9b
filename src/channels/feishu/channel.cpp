/*
 * Takes Feishu events from authentication to an answer, and keeps the per-chat queues, duplicate
 * lists, progress reactions and intake log that this needs. An incoming envelope is tied to an
 * account, checked and tested for repeats. Its message is then admitted to the intake log, queued
 * under its conversation and answered by one worker per conversation, which calls the handler,
 * sends the reply and settles the log entry. Everything mutable sits in the state behind state_,
 * so const methods change it and copies of the channel held by running coroutines work on the same
 * queues. Pointers found in that state are copied from before a co_await, since other tasks may
 * change the maps meanwhile.
 */
#include "channels/feishu/channel.hpp"

#include <boost/json.hpp>

#include "channels/intake/log.hpp"
#include "platform/digest.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"

namespace channels::feishu {

namespace json = boost::json;

namespace {

// Keeps a sliding window of at most kRecentIds ids. The push comes first, so a full list grows by
// one and then loses its oldest id; that id would count as new if it came again.
void remember(std::deque<std::string>& recent, const std::string& id) {
  recent.push_back(id);
  if (recent.size() > kRecentIds) recent.pop_front();
}

// A linear scan, whose cost stays bounded because remember caps the list.
bool seen(const std::deque<std::string>& recent, const std::string& id) {
  return std::find(recent.begin(), recent.end(), id) != recent.end();
}

// Removes a single occurrence, the newest, and does nothing when the id is absent.
void forget(std::deque<std::string>& recent, const std::string& id) {
  // A reverse iterator's base() points one element past the one it names, hence the std::next.
  // With [a, b, a] and id a, the match is the last element, its own base() is end(), and
  // std::next(at).base() is index 2, the element to erase.
  if (auto at = std::find(recent.rbegin(), recent.rend(), id); at != recent.rend())
    recent.erase(std::next(at).base());
}

}  // namespace

FeishuChannel::FeishuChannel() : state_(std::make_shared<FeishuChannelState>()) {}

void FeishuChannel::log_info(const std::string& message) const {
  const auto& context = state_->extension_context;
  if (context && context->logger && context->logger->info) context->logger->info(message);
}

void FeishuChannel::log_warn(const std::string& message) const {
  const auto& context = state_->extension_context;
  if (context && context->logger && context->logger->warn) context->logger->warn(message);
}

platform::Task<void> FeishuChannel::wait_for_workers() const {
  // The local shared_ptr keeps the task group alive while this coroutine is suspended in wait,
  // whatever happens to state_->workers meanwhile.
  std::shared_ptr<platform::TaskGroup> workers = state_->workers;
  co_await workers->wait();
}

// ---- accounts, tokens and de-duplication ----

std::optional<std::string> FeishuChannel::resolve_account_id() const {
  // A running account wins over a merely configured one. With accounts "a" and "default"
  // configured and only "a" running, the result is "a"; with neither running it is "default".
  for (const auto& [id, running] : state_->running)
    if (running) return id;
  if (state_->accounts.find("default")) return std::string("default");
  if (state_->accounts.empty()) return std::nullopt;
  // Without a "default" account, the first one in the container's order is taken. The empty check
  // above is what makes begin() valid to dereference.
  return state_->accounts.begin()->first;
}

std::optional<std::string> FeishuChannel::resolve_account_id_for_event(
    const std::optional<std::string>& app_id) const {
  // An event that names no app falls back to the general choice of account. One that names an
  // unknown app gets nullopt instead, so it is not credited to some other account.
  if (!app_id) return resolve_account_id();
  for (const auto& [id, config] : state_->accounts)
    if (config.app_id == *app_id) return id;
  return std::nullopt;
}

namespace {
// The request's token: the top-level string `token`, else the header's.
std::optional<std::string> request_token(const json::value& body) {
  const auto* o = body.if_object();
  if (!o) return std::nullopt;
  // A top-level token that is not a string is passed over, not treated as an error: {"token": 5,
  // "header": {"token": "t"}} yields "t".
  if (const auto* t = o->if_contains("token"); t && t->is_string()) return std::string(t->get_string());
  if (const auto* h = o->if_contains("header"); h && h->is_object())
    if (const auto* t = h->get_object().if_contains("token"); t && t->is_string())
      return std::string(t->get_string());
  return std::nullopt;
}
}  // namespace

// Reads one string from the envelope's header. A non-object envelope, a missing header, a missing
// key and a value of another type all give nullopt, so callers need no shape checks of their own.
std::optional<std::string> header_string(const json::value& envelope, std::string_view key) {
  const auto* o = envelope.if_object();
  const auto* h = o ? o->if_contains("header") : nullptr;
  const auto* v = h && h->is_object() ? h->get_object().if_contains(key) : nullptr;
  if (v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

bool FeishuChannel::verify_request_token(const std::string& account_id, const json::value& body) const {
  const FeishuAccountConfig* config = state_->accounts.find(account_id);
  // An account without a verify token passes here. For webhooks authenticate has already refused
  // such an account, so that order of checks must be kept.
  if (!config || !config->verify_token || config->verify_token->empty()) return true;
  std::optional<std::string> token = request_token(body);
  // A body without a token fails once one is configured. The comparison takes constant time, so
  // its duration does not tell how much of the token matched.
  return token && platform::digest::equal_constant_time(*token, *config->verify_token);
}

// Yields the account id the event belongs to, or the response to refuse it with. Webhook events
// must also carry the account's verify token; events from another source need only resolve to an
// account.
std::variant<std::string, channel::ExtensionResponse> FeishuChannel::authenticate(
    const json::value& envelope, EventSource source, std::string_view no_account_text) const {
  std::optional<std::string> account = resolve_account_id_for_event(header_string(envelope, "app_id"));
  if (source == EventSource::Webhook) {
    // A webhook is reachable by anyone: an account without a verify token cannot tell its events from forged
    // ones, so it accepts none.
    const FeishuAccountConfig* config = account ? state_->accounts.find(*account) : nullptr;
    // With no accounts at all the answer speaks of the missing verify token; no_account_text is
    // kept for the case where accounts exist but none fits the event.
    if (!account && state_->accounts.empty())
      return channel::ExtensionResponse::bad_request("Feishu verify_token not configured");
    if (!account) return channel::ExtensionResponse::bad_request(no_account_text);
    if (!config || !config->verify_token || config->verify_token->empty())
      return channel::ExtensionResponse::bad_request("Feishu verify_token not configured");
  }
  // Reached without an account only by events that did not come through the webhook, as the branch
  // above has returned for those that did.
  if (!account) return channel::ExtensionResponse::bad_request(no_account_text);
  if (source == EventSource::Webhook && !verify_request_token(*account, envelope))
    return channel::ExtensionResponse::bad_request("Feishu verify_token mismatch");
  return *account;
}

// Gate for an incoming event: shape, then authentication, then duplicates. The string alternative
// means the event is new and names its account; the response alternative is to be returned as it
// is, and for a repeat that is the caller's duplicate_answer.
std::variant<std::string, channel::ExtensionResponse> FeishuChannel::admit_event(
    const json::value& envelope, EventSource source, std::string_view no_account_text,
    channel::ExtensionResponse duplicate_answer) const {
  const auto* o = envelope.if_object();
  if (!o || !o->contains("event")) return channel::ExtensionResponse::bad_request("Missing event data");
  // Authenticated first: a forged event must not be recorded as seen, or it would suppress the real one.
  auto auth = authenticate(envelope, source, no_account_text);
  if (std::holds_alternative<channel::ExtensionResponse>(auth)) return auth;
  if (is_duplicate_event(header_string(envelope, "event_id"))) return duplicate_answer;
  return auth;
}

// Tests and records in one call: the first call with an id returns false and remembers it, the
// second returns true. Calling it twice for the same event would therefore make the event look
// like a repeat. An event without an id cannot be recognised again and is let through.
bool FeishuChannel::is_duplicate_event(const std::optional<std::string>& event_id) const {
  if (!event_id) return false;
  if (seen(state_->recent_event_ids, *event_id)) return true;
  remember_event_id(*event_id);
  return false;
}

void FeishuChannel::remember_event_id(const std::string& id) const { remember(state_->recent_event_ids, id); }

// Records the id as a side effect, like is_duplicate_event, but in a separate list, so event ids
// and message ids do not push each other out.
bool FeishuChannel::is_duplicate_message_id(const std::string& id) const {
  if (seen(state_->recent_message_ids, id)) return true;
  remember_message_id(id);
  return false;
}

void FeishuChannel::remember_message_id(const std::string& id) const {
  remember(state_->recent_message_ids, id);
}

// Undoes the recording, so that an event with this id is admitted if it is delivered again.
void FeishuChannel::forget_event_id(const std::string& id) const { forget(state_->recent_event_ids, id); }

void FeishuChannel::forget_message_id(const std::string& id) const { forget(state_->recent_message_ids, id); }

// ---- outbound sending and progress reactions ----

std::string feishu_stream_key(const std::string& account_id, const channel::Message& m) {
  // Names the reply a progress reaction belongs to. Account "a", chat "c", no reply target and
  // thread "t" give "a:c::t". The progress messages and the final text must agree in these fields,
  // or send will not find the reaction to clear.
  return account_id + ":" + m.chat_id + ":" + m.reply_to_id.value_or("") + ":" + m.thread_id.value_or("");
}

// The message a reaction is put on is the one being replied to. A blank id counts as none, so no
// reaction is attempted on it.
std::optional<std::string> feishu_typing_message_id(const channel::Message& m) {
  if (m.reply_to_id && !platform::utf::is_blank(*m.reply_to_id)) return m.reply_to_id;
  return std::nullopt;
}

std::string feishu_progress_emoji_type(std::string_view stage) {
  if (stage == "tool") return "HAMMER";
  if (stage == "drafting") return "OnIt";
  return "THINKING";
}

// A "progress" message only changes the reaction on the message replied to; any other type clears
// that reaction and sends text. Without an account id the first running account is used, with no
// fallback to accounts that are configured but not running.
platform::Task<channel::Result<channel::SendResult>> FeishuChannel::send(
    std::string to, channel::Message message, std::optional<std::string> account_id) const {
  if (!account_id) {
    for (const auto& [id, running] : state_->running)
      if (running) {
        account_id = id;
        break;
      }
    if (!account_id) co_return channel::ChannelError::not_configured("No running account available");
  }
  const FeishuClient* found = state_->clients.find(*account_id);
  if (!found)
    co_return channel::ChannelError::not_configured("Client not initialized for account: " + *account_id);
  // A copy, because found points into state_->clients and the client is used across several
  // suspensions.
  FeishuClient client = *found;
  std::string key = feishu_stream_key(*account_id, message);
  if (message.message_type == "progress") {
    co_await ensure_progress_reaction(client, *account_id, key, message);
    // No text went out, so the result carries the id of the message reacted to, or the progress
    // message's own id when it has no reply target.
    co_return channel::SendResult{"feishu", feishu_typing_message_id(message).value_or(message.id), 0,
                                  "updated"};
  }
  // Cleared before sending, and a failure to clear is only logged, so the answer still goes out.
  co_await clear_progress_reaction(client, *account_id, key);
  auto first =
      co_await client.send_text_message(to, message.text, message.reply_to_id, message.thread_id.has_value());
  if (first.ok()) co_return first;
  log_warn("Feishu reply send failed for " + *account_id +
           ", falling back to plain send: " + first.error().debug());
  // The second attempt drops both the reply target and the thread flag, so the text arrives as a
  // plain message in the chat. Its result, good or bad, is what the caller gets.
  co_return co_await client.send_text_message(to, message.text, std::nullopt, false);
}

platform::Task<void> FeishuChannel::ensure_progress_reaction(FeishuClient client, std::string account_id,
                                                             std::string key,
                                                             channel::Message message) const {
  std::string emoji = feishu_progress_emoji_type(message.text);
  std::optional<std::string> target = feishu_typing_message_id(message);
  if (!target) co_return;
  if (const FeishuReactionIndicatorState* shown = state_->reaction_indicators.find(key)) {
    // The same stage reported again costs no request: two "tool" messages in a row leave the one
    // HAMMER reaction in place.
    if (shown->message_id == *target && shown->emoji_type == emoji) co_return;
    FeishuReactionIndicatorState old = *shown;
    // The record is dropped before the suspension, so another task looking up this key meanwhile
    // does not try to remove the same reaction. The copy in old outlives the erased element.
    state_->reaction_indicators.erase(key);
    co_await client.remove_message_reaction(old);
  }
  auto added = co_await client.add_message_reaction(*target, emoji);
  // Recorded only once the reaction exists. After a failure the key stays absent, and the next
  // progress message tries again.
  if (added.ok())
    state_->reaction_indicators.put(key, added.value());
  else
    log_warn("Failed to add Feishu progress reaction for " + account_id + ": " + added.error().debug());
}

platform::Task<void> FeishuChannel::clear_progress_reaction(FeishuClient client, std::string account_id,
                                                            std::string key) const {
  const FeishuReactionIndicatorState* shown = state_->reaction_indicators.find(key);
  if (!shown) co_return;
  FeishuReactionIndicatorState old = *shown;
  // Forgotten before the request and not put back on failure: a reaction that could not be removed
  // is logged and not retried.
  state_->reaction_indicators.erase(key);
  auto removed = co_await client.remove_message_reaction(old);
  if (!removed.ok())
    log_warn("Failed to remove Feishu progress reaction for " + account_id + ": " + removed.error().debug());
}

// ---- per-chat serial queue ----

std::string feishu_queue_key(const std::string& account_id, const std::string& chat_id,
                             const std::optional<std::string>& thread_id) {
  // Messages sharing a key are answered one after another, while different keys have separate
  // workers. Account "a" with chat "c" gives "a:c", and thread "t" makes it "a:c:thread:t", so a
  // thread does not wait for the main chat.
  std::string key = account_id + ":" + chat_id;
  if (thread_id && !platform::utf::is_blank(*thread_id)) key += ":thread:" + *thread_id;
  return key;
}

void FeishuChannel::enqueue_message(const std::string& key, QueuedFeishuMessage message) const {
  if (auto* queue = state_->message_queues.find(key))
    queue->push_back(std::move(message));
  else
    state_->message_queues.put(key, {std::move(message)});
}

std::optional<QueuedFeishuMessage> FeishuChannel::dequeue_message(const std::string& key) const {
  auto* queue = state_->message_queues.find(key);
  if (!queue || queue->empty()) return std::nullopt;
  QueuedFeishuMessage first = std::move(queue->front());
  queue->erase(queue->begin());
  // An emptied queue is removed from the map, so finished conversations leave nothing behind. The
  // queue pointer is dead after this, which is why first was moved out earlier.
  if (queue->empty()) state_->message_queues.erase(key);
  return first;
}

// Drops the waiting messages and settles their log entries, so that a later gateway does not
// answer what was deliberately discarded. The message a worker has already dequeued is not
// affected.
void FeishuChannel::clear_queue(const std::string& key) const {
  if (auto* queue = state_->message_queues.find(key)) {
    std::vector<QueuedFeishuMessage> dropped = std::move(*queue);
    state_->message_queues.erase(key);
    settle_dropped(std::move(dropped));
  }
}

bool FeishuChannel::is_processing_queue(const std::string& key) const {
  const bool* v = state_->processing_queues.find(key);
  return v && *v;
}

void FeishuChannel::set_processing_queue(const std::string& key, bool value) const {
  state_->processing_queues.put(key, value);
}

void FeishuChannel::finish_processing_queue(const std::string& key) const {
  state_->processing_queues.erase(key);
}

// Drops what is waiting and asks a running worker to stop. The flag is set only when there is a
// worker to consume it; left behind for an idle conversation, it would make the next worker stop
// before its first message.
void FeishuChannel::request_queue_cancel(const std::string& key) const {
  clear_queue(key);
  if (is_processing_queue(key))
    state_->cancelled_queues.put(key, true);
  else
    state_->cancelled_queues.erase(key);
}

bool FeishuChannel::is_queue_cancelled(const std::string& key) const {
  const bool* v = state_->cancelled_queues.find(key);
  return v && *v;
}

void FeishuChannel::clear_queue_cancel(const std::string& key) const { state_->cancelled_queues.erase(key); }

platform::Task<channel::ExtensionResponse> FeishuChannel::answer_queued(
    std::string account_id, channel::Message message,
    std::shared_ptr<channel::MessageHandler> handler) const {
  std::optional<channel::Message> reply;
  // A handler failure ends here with an error response and nothing is sent. Past this point reply
  // holds a value and may be dereferenced.
  if (auto failure =
          co_await platform::failure_of(handler->handle_message("feishu", account_id, message), reply))
    co_return channel::ExtensionResponse::internal_error("Error processing message: " +
                                                         platform::error_text(failure));
  channel::ExtensionResponse outcome = channel::ExtensionResponse::ok();
  // An exception while sending becomes an error outcome too, so one bad reply does not stop the
  // worker from going on to the next message. The lambda writes outcome by reference, which holds
  // because it is awaited within this function.
  if (auto failure = co_await platform::failure_of([&]() -> platform::Task<void> {
        auto sent = co_await send(reply->chat_id, *reply, account_id);
        outcome = sent.ok() ? channel::ExtensionResponse::ok()
                            : channel::ExtensionResponse::internal_error("Failed to send response: " +
                                                                         sent.error().debug());
      }))
    outcome = channel::ExtensionResponse::internal_error("Error processing message: " +
                                                         platform::error_text(failure));
  co_return outcome;
}

platform::Task<channel::ExtensionResponse> FeishuChannel::process_queued_messages(
    std::string key, std::shared_ptr<channel::MessageHandler> handler) const {
  channel::ExtensionResponse outcome = channel::ExtensionResponse::ok();
  while (true) {
    // Looked at only between messages, so the answer in progress runs to its end. Clearing the
    // flag here keeps it from stopping the next worker for this key.
    if (is_queue_cancelled(key)) {
      clear_queue_cancel(key);
      break;
    }
    std::optional<QueuedFeishuMessage> next = dequeue_message(key);
    if (!next) break;
    outcome = co_await answer_queued(next->account_id, next->message, handler);
    // Dealt with, the reply sent or its failure kept: the next gateway does not answer it again. A cancel
    // (the gateway stopping) leaves it in the log for the next one.
    if (next->entry) co_await settle(*this, next->account_id, *next->entry);
  }
  // The outcome is that of the last message answered: if the first fails and the second succeeds,
  // the result is ok. It is also ok when nothing was dequeued.
  co_return outcome;
}

// The body of a conversation's worker. It takes self and key by value so that the coroutine owns
// them, and with them the shared state, for as long as it runs.
platform::Task<void> FeishuChannel::run_worker(FeishuChannel self, std::string key,
                                               std::shared_ptr<channel::MessageHandler> handler) {
  std::optional<channel::ExtensionResponse> outcome;
  // Caught by hand: the queue is finished on a cancel too.
  try {
    outcome = co_await self.process_queued_messages(key, handler);
  } catch (...) {
    // A key left marked as processing would silence the conversation: queue_message would go on
    // appending without starting a worker. Hence the release on each way out, before anything
    // else.
    self.finish_processing_queue(key);
    // A cancellation is passed on to the task group; other failures end here as a warning.
    if (platform::is_cancellation(std::current_exception())) throw;
    self.log_warn("Feishu conversation " + key +
                  " failed: " + platform::error_text(std::current_exception()));
    co_return;
  }
  self.finish_processing_queue(key);
  if (outcome->status != 200) self.log_warn("Feishu conversation " + key + ": " + outcome->body);
}

// ---- the intake log ----

std::shared_ptr<intake::IntakeLog> FeishuChannel::intake_log(const std::string& account_id) const {
  // One log object per account, made on first use and shared from then on by admitting, taking
  // over and settling.
  if (auto* found = state_->intake_logs.find(account_id)) return *found;
  return state_->intake_logs.put(
      account_id, std::make_shared<intake::IntakeLog>(
                      state_->intake_dir, intake::intake_log_path(state_->intake_dir, "feishu", account_id)));
}

void FeishuChannel::queue_message(const std::string& account_id, channel::Message message,
                                  std::optional<std::string> entry,
                                  std::shared_ptr<channel::MessageHandler> handler) const {
  // The key must be built before the message is moved into the queue on the next line.
  std::string key = feishu_queue_key(account_id, message.chat_id, message.thread_id);
  enqueue_message(key, QueuedFeishuMessage{account_id, std::move(message), std::move(entry)});
  if (is_processing_queue(key)) return;
  // Set before the worker is spawned, so a second message arriving for this key finds it set and
  // is only appended. This is what keeps a conversation to one worker, and its answers in order.
  set_processing_queue(key, true);
  state_->workers->spawn_ignoring_failure(run_worker(*this, key, std::move(handler)));
}

platform::Task<void> FeishuChannel::take_in(FeishuChannel self, std::string account_id,
                                            channel::Message message,
                                            std::shared_ptr<channel::MessageHandler> handler) {
  // The original is moved into admit, so the callback needs its own copy to queue.
  channel::Message queued = message;
  co_await intake::IntakeLog::admit(self.intake_log(account_id), std::move(message),
                                    [self, account_id, queued, handler](intake::Admitted admitted) {
                                      // What a gateway that ended left came before this message.
                                      self.queue_taken_over(account_id, std::move(admitted.taken_over),
                                                            handler);
                                      // Without an entry this message is not queued, though the
                                      // messages taken over above still are.
                                      if (admitted.entry)
                                        self.queue_message(account_id, queued, admitted.entry, handler);
                                    });
}

void FeishuChannel::queue_taken_over(const std::string& account_id, std::vector<intake::IntakeEntry> orphans,
                                     const std::shared_ptr<channel::MessageHandler>& handler) const {
  if (orphans.empty()) return;
  log_info("Feishu account " + account_id + ": answering " + std::to_string(orphans.size()) +
           " message(s) a gateway that ended had taken in");
  // Each message keeps the id of its existing log entry, so answering it settles that entry. They
  // join the normal queues in the order given.
  for (auto& orphan : orphans) queue_message(account_id, std::move(orphan.message), orphan.id, handler);
}

platform::Task<void> FeishuChannel::take_over(FeishuChannel self, std::string account_id,
                                              std::shared_ptr<channel::MessageHandler> handler) {
  co_await intake::IntakeLog::take_over(
      self.intake_log(account_id), [self, account_id, handler](std::vector<intake::IntakeEntry> orphans) {
        self.queue_taken_over(account_id, std::move(orphans), handler);
      });
}

platform::Task<void> FeishuChannel::take_over_logged(FeishuChannel self, std::string account_id,
                                                     std::shared_ptr<channel::MessageHandler> handler) {
  // A failed takeover is only logged and does not reach the caller, unlike in take_over.
  if (auto failure = co_await platform::failure_of(take_over(self, account_id, std::move(handler))))
    self.log_warn("Feishu account " + account_id +
                  ": the messages a gateway that ended had taken in could not be taken over: " +
                  platform::error_text(failure));
}

// Marks a log entry as dealt with. With no intake directory there is nothing to mark. A failure is
// only logged, so that the worker, which awaits this after an answer, carries on with its queue.
platform::Task<void> FeishuChannel::settle(FeishuChannel self, std::string account_id, std::string entry) {
  if (self.state_->intake_dir.empty()) co_return;
  if (auto failure = co_await platform::failure_of(
          intake::IntakeLog::settle(self.intake_log(account_id), std::move(entry))))
    self.log_warn("Feishu message could not be marked answered in its intake log: " +
                  platform::error_text(failure));
}

// Settling is asynchronous but clear_queue is not, so each entry gets its own task in the worker
// group. Messages queued without a log entry need none.
void FeishuChannel::settle_dropped(std::vector<QueuedFeishuMessage> dropped) const {
  for (auto& queued : dropped)
    if (queued.entry)
      state_->workers->spawn_ignoring_failure(
          settle(*this, std::move(queued.account_id), std::move(*queued.entry)));
}

// Only tells the chat that a stop was requested; the queue itself is cancelled through
// request_queue_cancel. It is best effort: without a client nothing is sent, and a failed send is
// logged.
platform::Task<void> FeishuChannel::send_cancel_acknowledgement(std::string account_id, std::string chat_id,
                                                                std::string message_id,
                                                                std::optional<std::string> thread_id,
                                                                bool force) const {
  const FeishuClient* found = state_->clients.find(account_id);
  if (!found) co_return;
  FeishuClient client = *found;
  std::string text =
      force ? "Force stop requested. I will stop this conversation and reset the current session."
            : "Stop requested. I will stop the current conversation after the current step.";
  auto sent = co_await client.send_text_message(chat_id, text, message_id, thread_id.has_value());
  if (!sent.ok()) log_warn("Failed to send Feishu stop acknowledgement: " + sent.error().debug());
}

}  // namespace channels::feishu
