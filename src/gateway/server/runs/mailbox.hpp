#pragma once
// Agent mailboxes: one bounded first-in, first-out queue of messages per agent id, in memory. Puts and
// takes never wait: they succeed or fail at once.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gateway/protocol/decode.hpp"
#include "trelmont/uuid/generator.hpp"

namespace gateway::server {

struct AgentMailboxConfig {
  // Capacity in messages; 0 is unbounded.
  std::int32_t max_size = 1000;
  // Reported only: nothing waits on a mailbox.
  std::int32_t timeout_ms = 30000;
  protocol::Json to_json() const;
};

AgentMailboxConfig agent_mailbox_config(std::int32_t max_size, std::int32_t timeout_ms);

struct AgentMessage {
  std::string message_id;
  std::string from_agent;
  // Absent for a broadcast.
  std::optional<std::string> to_agent;
  std::string topic;
  protocol::Json payload;
  std::int32_t timestamp = 0;
  protocol::Json to_json() const;
};

AgentMessage agent_message(trelmont::uuid::Generator& uuids, std::string from_agent,
                           std::optional<std::string> to_agent, std::string topic, protocol::Json payload,
                           std::int32_t timestamp);

class AgentMailbox {
 public:
  AgentMailbox(std::string agent_id, AgentMailboxConfig config, std::int32_t created_at)
      : agent_id_(std::move(agent_id)), config_(config), created_at_(created_at) {}

  // False when the queue holds max_size messages or is closed.
  bool try_put(AgentMessage message);
  // The oldest pending message (and last_read_at becomes its timestamp), or none when empty or closed.
  std::optional<AgentMessage> try_get();
  // Closes the queue and discards what it holds.
  void close();

  const std::string& agent_id() const { return agent_id_; }
  const AgentMailboxConfig& config() const { return config_; }
  std::int32_t created_at() const { return created_at_; }
  std::optional<std::int32_t> last_read_at() const { return last_read_at_; }
  std::int32_t message_count() const { return message_count_; }
  std::size_t pending() const { return queue_.size(); }
  bool closed() const { return closed_; }
  // agent_id, config, created_at, last_read_at (null, or [timestamp]), message_count.
  protocol::Json to_json() const;

 private:
  std::string agent_id_;
  AgentMailboxConfig config_;
  std::int32_t created_at_;
  std::optional<std::int32_t> last_read_at_;
  std::int32_t message_count_ = 0;
  bool closed_ = false;
  std::deque<AgentMessage> queue_;
};

AgentMailbox agent_mailbox(std::string agent_id, AgentMailboxConfig config, std::int32_t created_at);

// The mailboxes by agent id, in creation order (one deleted and created again goes to the end).
class MailboxManager {
 public:
  explicit MailboxManager(AgentMailboxConfig default_config = {}) : default_config_(default_config) {}

  // Builds the mailbox with the default config, replacing any with the same id.
  AgentMailbox& create(const std::string& agent_id, std::int32_t now);
  // The same with the default config's capacity replaced by `max_size`.
  AgentMailbox& create(const std::string& agent_id, std::int32_t now, std::int32_t max_size);
  bool has(const std::string& agent_id) const { return find(agent_id) != nullptr; }
  AgentMailbox* get(const std::string& agent_id);
  std::vector<std::string> list() const;
  // Closes and removes the mailbox; none when there is none.
  std::optional<AgentMailbox> remove(const std::string& agent_id);
  // The number of mailboxes that accepted the message: the addressee's only, or every other agent's for a
  // broadcast. A full or closed mailbox drops it for itself alone.
  std::int32_t deliver_sync(const AgentMessage& message);
  const AgentMailboxConfig& default_config() const { return default_config_; }

 private:
  const AgentMailbox* find(const std::string& agent_id) const;

  AgentMailboxConfig default_config_;
  std::vector<AgentMailbox> mailboxes_;
};

MailboxManager mailbox_manager(std::optional<AgentMailboxConfig> config = std::nullopt);

struct CreateMailboxParams {
  std::string agent_id;
  // The queue's capacity; the manager's default when absent. Below 1 is refused: every mailbox is bounded.
  std::optional<std::int32_t> max_size;
  static CreateMailboxParams from_json(const protocol::Json& v, const protocol::Path& path);
};

struct SendMessageParams {
  std::string from_agent;
  std::optional<std::string> to_agent;
  std::string topic;
  protocol::Json payload;
  static SendMessageParams from_json(const protocol::Json& v, const protocol::Path& path);
};

}  // namespace gateway::server
