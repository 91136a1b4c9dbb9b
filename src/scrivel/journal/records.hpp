#pragma once
// The durable records of a coding session: accepted commands, events, package results and book results go
// to the session's journal, and after each of them (events alone excepted) the snapshot session.json is
// rebuilt from the binding and the replayed journal. A binding without a book root is not attached to a book
// yet: every operation then does nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "trelmont/clock/clock.hpp"

namespace scrivel {

struct RuntimeServiceTask;
struct RuntimeTurnTask;

// The live state of one coding session in the daemon; session.json is its durable echo.
struct ScrivelSessionBinding {
  ScrivelSessionBinding() = default;
  ScrivelSessionBinding(std::string id, std::string root)
      : session_id(std::move(id)), book_root(std::move(root)) {}

  std::string session_id;  // the raw id, the key of the daemon's binding map
  std::string book_root;   // empty while the session has no book; once set it never changes
  std::string workspace_id;
  std::string workspace_name;
  std::string model;
  std::int32_t command_count = 0;  // commands this daemon process accepted for the session
  std::string first_user_prompt;
  std::string custom_title;
  std::string last_command_id;
  std::int64_t last_updated = 0;  // milliseconds since the Unix epoch
  bool runtime_service_running = false;
  // The last runtime service started for the session (not part of the JSON form); the cancel control
  // cancels it and waits for its end while the service runs.
  std::shared_ptr<RuntimeServiceTask> runtime_service_task;
  std::string active_command_id;  // the command a runtime turn executes right now
  // The work of the runtime turn that executes a command right now (not part of the JSON form); the cancel
  // control of that command cancels it and waits for its end.
  std::shared_ptr<RuntimeTurnTask> runtime_turn_task;
  // The session's events of this daemon run (not part of the JSON form), and the signal that wakes the tasks
  // waiting for new ones.
  std::vector<platform::json::object> live_events;
  std::shared_ptr<platform::Event> live_events_changed = std::make_shared<platform::Event>();

  // Appends an event to the live list and wakes its waiters.
  void add_live_event(platform::json::object event) {
    live_events.push_back(std::move(event));
    live_events_changed->notify_all();
  }

  // The JSON form (every field above, in order).
  platform::json::object to_json() const;
  // Binds an empty binding to a non-empty root; true when the binding is (now) bound to exactly `root`.
  bool bind_book_root(std::string_view root);
  // Non-empty workspace id and name of the command (its packet's strings win, even when empty).
  void remember_workspace(const platform::json::value& command);
  // The command's requested model, when non-empty.
  void remember_model(const platform::json::value& command);
  // The trimmed text of the first prompt or steer command that has one.
  void remember_first_user_prompt(const platform::json::value& command);
  // After a restart: the first prompt from the journal's command records (raises the journal's error), and
  // title and model from the active snapshot (never raises). Both need a bound book root. The binding must
  // stay alive until they finish.
  platform::Task<void> restore_first_user_prompt();
  platform::Task<void> restore_session_metadata();
};

// The daemon's live bindings keyed by exact session id, visited in the order they were created. Callers
// hold shared references, so a binding outlives its removal while an operation still works on it.
class BindingMap {
 public:
  // The binding of the id; none when there is none.
  std::shared_ptr<ScrivelSessionBinding> find(const std::string& session_id) const;
  // The binding of the id, created with `last_updated` = now_ms when there is none; a new binding takes the
  // book root remembered for the id, if any.
  std::shared_ptr<ScrivelSessionBinding> get_or_create(const std::string& session_id, std::int64_t now_ms);
  // Remembers the book root a session was bound to before this daemon started (its session.json), so the
  // binding made on its first use after a restart is bound to it, as it was before.
  void remember_root(const std::string& session_id, std::string book_root);
  // Forgets the binding and any remembered root (the session was archived or removed).
  void erase(const std::string& session_id);
  // Every binding in creation order.
  const std::vector<std::shared_ptr<ScrivelSessionBinding>>& all() const { return ordered_; }

 private:
  std::unordered_map<std::string, std::shared_ptr<ScrivelSessionBinding>> by_id_;
  std::vector<std::shared_ptr<ScrivelSessionBinding>> ordered_;
  std::unordered_map<std::string, std::string> remembered_roots_;
};

// The first non-empty string "model" of the command, its payload, its packet or the packet's payload.
std::string runtime_turn_requested_model(const platform::json::value& command);

// Builds the snapshot object of a binding at a journal sequence.
using SnapshotBuilder =
    std::function<platform::json::value(const ScrivelSessionBinding& binding, std::int32_t journal_sequence)>;

// The clock that stamps the records and the snapshot builder; both outlive every operation.
struct ScrivelRecords {
  const trelmont::clock::Clock* clock = &trelmont::clock::epoch;
  SnapshotBuilder snapshot;
};

// The command record: kind, protocol, session_id, command_id (of the command's packet), created_at (now),
// web_search, planner_mode and the command itself.
platform::json::object command_record(const platform::json::object& command,
                                      const ScrivelSessionBinding& binding, std::int64_t now_ms);
// The package-result record: kind, protocol, session_id, command_id, created_at (now) and the normalised
// body.
platform::json::object package_result_record(const platform::json::object& body,
                                             const ScrivelSessionBinding& binding, std::int64_t now_ms);

// A command's explicit tool calls: its runtime_tool_calls when non-empty, else those of its packet.
platform::json::array runtime_turn_explicit_tool_calls(const platform::json::value& command);
std::string package_result_command_id(const platform::json::value& body);
platform::json::object package_result_payload(const platform::json::value& body);

// One command record, then one event record per event (in order), then the snapshot.
platform::Task<void> persist_command(const ScrivelRecords& records, platform::json::object command,
                                     ScrivelSessionBinding binding,
                                     std::vector<platform::json::object> events);
// One event record; the snapshot is left as it is.
platform::Task<void> persist_event(const ScrivelRecords& records, ScrivelSessionBinding binding,
                                   platform::json::object event);
platform::Task<void> persist_package_result(const ScrivelRecords& records, platform::json::object body,
                                            ScrivelSessionBinding binding, platform::json::object event);
platform::Task<void> persist_book_result(const ScrivelRecords& records, platform::json::object result,
                                         ScrivelSessionBinding binding);
// Rebuilds session.json (2-space JSON) from the binding and the last sequence of the replayed journal.
platform::Task<void> persist_session(const ScrivelRecords& records, ScrivelSessionBinding binding);

}  // namespace scrivel
