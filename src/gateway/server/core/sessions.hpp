#pragma once
// The gateway's chat-session store: one entry per conversation under its session key, kept in insertion
// order and mirrored to sessions.json (a compact array of {"session_key", "entry"}) in the store directory.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gateway/protocol/decode.hpp"
#include "platform/loop/async.hpp"
#include "trelmont/clock/clock.hpp"

namespace gateway::server {

using protocol::Json;
using protocol::Path;

struct SessionMessage {
  std::string id;
  std::string role;
  std::string kind;
  std::string content;
  std::int32_t timestamp = 0;
  Json metadata;
  Json to_json() const;
  static SessionMessage from_json(const Json& v, const Path& path);
};

struct PlanModeState {
  std::string request_text;
  std::vector<std::string> notes;
  // The latest planned proposal, kept in its JSON form.
  Json latest_candidate;
  std::int32_t updated_at = 0;
  Json to_json() const;
  static PlanModeState from_json(const Json& v, const Path& path);
};

struct SessionEntry {
  std::string session_id;
  std::optional<std::string> title;
  std::int32_t updated_at = 0;
  std::optional<std::string> channel;
  std::optional<std::string> model_override;
  std::optional<std::string> provider_override;
  std::optional<std::string> cwd;
  std::optional<PlanModeState> plan_mode;
  std::vector<SessionMessage> messages;
  std::optional<std::string> linked_proposal_id;
  std::optional<std::string> linked_run_id;
  Json to_json() const;
  // Lenient: optional members of another type read as absent; errors carry `path` itself.
  static SessionEntry from_json(const Json& v, const Path& path);
};

class SessionManager {
 public:
  // New entries are stamped from `clock`, which must outlive the manager.
  SessionManager(std::string store_dir, const trelmont::clock::Clock& clock);

  const SessionEntry* get(const std::string& key) const;
  SessionEntry& get_or_create(const std::string& key, std::optional<std::string> cwd);
  bool reset(const std::string& key);
  std::size_t count() const { return entries_.size(); }
  const std::vector<std::pair<std::string, SessionEntry>>& list() const { return entries_; }
  std::string store_file() const { return store_dir_ + "/sessions.json"; }

  // Stores the entry (in place for a known key, else at the end), then saves.
  platform::Task<void> save_entry(std::string key, SessionEntry entry);
  // Removes the key's entry and saves when there was one.
  platform::Task<bool> reset_and_save(std::string key);
  // Writes the whole store by atomic replace; saves run one after another.
  platform::Task<void> save();
  // Replaces the entries with the file's when it exists; raises "Failed to load gateway sessions from ...".
  platform::Task<void> load();

 private:
  void put(const std::string& key, SessionEntry entry);
  std::string store_dir_;
  const trelmont::clock::Clock* clock_;
  std::vector<std::pair<std::string, SessionEntry>> entries_;
  std::shared_ptr<platform::Semaphore> save_lock_;
};

}  // namespace gateway::server
