/*
 * Holds the in-memory queues that pass messages between agents, together with their JSON forms. A
 * message gets its id once, then deliver_sync offers it to one mailbox or to the whole vector, and
 * each mailbox decides by itself whether to accept. Lookups are linear scans by agent id.
 * Mailboxes live by value in a vector, so a pointer or reference from get or create holds only
 * until the next create or remove. There is no locking here, so callers must not use a manager
 * from several threads at once.
 */
#include "gateway/server/runs/mailbox.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "internal/jsonx/record.hpp"

namespace gs = gateway::server;

namespace internal::jsonx {

// Fields are written in the order listed, which the tests compare as exact text.
JSONX_RECORD_FORM(gs::AgentMailboxConfig, field("max_size", &R::max_size),
                  field("timeout_ms", &R::timeout_ms));

JSONX_RECORD_FORM(gs::AgentMessage, field("message_id", &R::message_id), field("from_agent", &R::from_agent),
                  field("to_agent", &R::to_agent), field("topic", &R::topic), field("payload", &R::payload),
                  field("timestamp", &R::timestamp));

JSONX_RECORD_FORM(gs::CreateMailboxParams, field("agent_id", &R::agent_id), field("max_size", &R::max_size));

JSONX_RECORD_FORM(gs::SendMessageParams, field("from_agent", &R::from_agent), field("to_agent", &R::to_agent),
                  field("topic", &R::topic), field("payload", &R::payload));

}  // namespace internal::jsonx

namespace gateway::server {

JSONX_RECORD_WRITERS(AgentMailboxConfig, AgentMessage)

using protocol::Json;
using protocol::Path;

AgentMailboxConfig agent_mailbox_config(std::int32_t max_size, std::int32_t timeout_ms) {
  return AgentMailboxConfig{max_size, timeout_ms};
}

AgentMessage agent_message(trelmont::uuid::Generator& uuids, std::string from_agent,
                           std::optional<std::string> to_agent, std::string topic, Json payload,
                           std::int32_t timestamp) {
  // The id is drawn here, before delivery, so all recipients of a broadcast see the same
  // message_id.
  return AgentMessage{uuids.v4().to_string(), std::move(from_agent), std::move(to_agent),
                      std::move(topic),       std::move(payload),    timestamp};
}

bool AgentMailbox::try_put(AgentMessage message) {
  if (closed_) return false;
  // The sign test comes first, so a zero or negative max_size means no bound. With max_size 2, the
  // third pending message is refused.
  if (config_.max_size > 0 && queue_.size() >= static_cast<std::size_t>(config_.max_size)) return false;
  queue_.push_back(std::move(message));
  // Counts accepted messages over the mailbox's life: takes do not lower it, and refused puts do
  // not raise it.
  ++message_count_;
  return true;
}

std::optional<AgentMessage> AgentMailbox::try_get() {
  if (closed_ || queue_.empty()) return std::nullopt;
  AgentMessage out = std::move(queue_.front());
  queue_.pop_front();
  // This is the taken message's own timestamp, not the time of the take.
  last_read_at_ = out.timestamp;
  return out;
}

void AgentMailbox::close() {
  closed_ = true;
  queue_.clear();
}

Json AgentMailbox::to_json() const {
  boost::json::object o;
  o.emplace("agent_id", agent_id_);
  o.emplace("config", config_.to_json());
  o.emplace("created_at", created_at_);
  if (last_read_at_) {
    o.emplace("last_read_at", boost::json::array{*last_read_at_});
  } else {
    o.emplace("last_read_at", nullptr);
  }
  o.emplace("message_count", message_count_);
  return o;
}

AgentMailbox agent_mailbox(std::string agent_id, AgentMailboxConfig config, std::int32_t created_at) {
  return AgentMailbox(std::move(agent_id), config, created_at);
}

const AgentMailbox* MailboxManager::find(const std::string& agent_id) const {
  auto it = std::find_if(mailboxes_.begin(), mailboxes_.end(),
                         [&](const AgentMailbox& m) { return m.agent_id() == agent_id; });
  return it == mailboxes_.end() ? nullptr : &*it;
}

AgentMailbox* MailboxManager::get(const std::string& agent_id) {
  // This method is non-const, so mailboxes_ is mutable here and the cast only removes the const
  // that find added.
  return const_cast<AgentMailbox*>(find(agent_id));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
}

AgentMailbox& MailboxManager::create(const std::string& agent_id, std::int32_t now) {
  return create(agent_id, now, default_config_.max_size);
}

AgentMailbox& MailboxManager::create(const std::string& agent_id, std::int32_t now, std::int32_t max_size) {
  AgentMailboxConfig config = default_config_;
  config.max_size = max_size;
  // A replaced mailbox keeps its place in the vector, and so in list(), but starts with an empty
  // queue, a zero count and no last read.
  if (auto* existing = get(agent_id)) {
    existing->close();
    *existing = agent_mailbox(agent_id, config, now);
    return *existing;
  }
  mailboxes_.push_back(agent_mailbox(agent_id, config, now));
  return mailboxes_.back();
}

std::vector<std::string> MailboxManager::list() const {
  std::vector<std::string> out;
  out.reserve(mailboxes_.size());
  for (const auto& m : mailboxes_) out.push_back(m.agent_id());
  return out;
}

std::optional<AgentMailbox> MailboxManager::remove(const std::string& agent_id) {
  auto it = std::find_if(mailboxes_.begin(), mailboxes_.end(),
                         [&](const AgentMailbox& m) { return m.agent_id() == agent_id; });
  if (it == mailboxes_.end()) return std::nullopt;
  // Closing first means the caller receives a mailbox that is already empty and refuses puts. It
  // must be moved out before erase, which destroys or overwrites that slot.
  it->close();
  AgentMailbox out = std::move(*it);
  mailboxes_.erase(it);
  return out;
}

std::int32_t MailboxManager::deliver_sync(const AgentMessage& message) {
  if (message.to_agent) {
    auto* box = get(*message.to_agent);
    return box != nullptr && box->try_put(message) ? 1 : 0;
  }
  std::int32_t delivered = 0;
  // The sender is skipped only in a broadcast; a message addressed to its own sender is delivered.
  // Each put receives its own copy, so one refusal does not affect the other boxes.
  for (auto& box : mailboxes_)
    if (box.agent_id() != message.from_agent && box.try_put(message)) ++delivered;
  return delivered;
}

MailboxManager mailbox_manager(std::optional<AgentMailboxConfig> config) {
  return MailboxManager(config.value_or(AgentMailboxConfig{}));
}

JSONX_RECORD_READERS(CreateMailboxParams, SendMessageParams)

}  // namespace gateway::server
