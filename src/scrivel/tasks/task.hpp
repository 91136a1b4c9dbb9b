#pragma once
// The daemon's agent tasks. A running task has a live child task server that registered with the daemon; a
// stopped task is a saved agent conversation: listed with the other tasks, its event history readable,
// resumable. Both hold the task's event log, which a resume hands over, so a follower keeps its stream.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "scrivel/journal/bounded_log.hpp"
#include "scrivel/tasks/server_records.hpp"
#include "trelmont/uuid/uuid.hpp"

namespace scrivel {

// One event of a task's stream: the queued-message list ("tarnwick.queued_messages.synchronized") or one
// event of the agent ("tarnwick"). A task's log keeps its newest 10,000 events.
using ServerStreamEvent = scrivel::ServerStreamEvent;
using TaskEvents = BoundedLog<ServerStreamEvent>;

// A user message the child accepted and its agent has not taken up yet, as the child reported it.
struct QueuedMessage {
  std::string id;
  platform::json::value message;

  // {"id", "message"}
  platform::json::value to_json() const;
};

enum class RunningStatus { Idle, Generating };

struct Running {
  std::optional<std::string> name;
  trelmont::uuid::Uuid id;
  std::string cwd;
  std::int32_t port = 0;
  RunningStatus status = RunningStatus::Idle;
  std::vector<QueuedMessage> queued_messages;
  std::int64_t created = 0;
  std::int64_t updated = 0;
  bool web_search = false;
  std::string model;
  TaskEvents events;
  // The child's access token, sent as a bearer token on every request to it (not part of the JSON).
  std::string token;

  // Idle, no queued messages, `updated` equal to `created`.
  static Running make(std::optional<std::string> name, trelmont::uuid::Uuid id, std::string cwd,
                      std::int32_t port, std::int64_t created, bool web_search, std::string model,
                      TaskEvents events, std::string token);

  // id, cwd, port, status, created, updated, web_search, queued_messages, model, then name when set.
  platform::json::value to_json() const;

  // The child's status then its queued messages; raises what either raises.
  platform::Task<void> sync();
  // GET /v1/status of the child: sets `status` from a 2xx answer; logs and keeps it on an error status or a
  // malformed answer; raises (after logging) a transport failure or a body that is not JSON.
  platform::Task<void> sync_status();
  // GET /v1/queued-messages of the child: empties the list, then refills it from a 2xx JSON array; every
  // other outcome raises HttpError 500 (the list stays empty).
  platform::Task<void> sync_queued_messages();
  // POST /v1/message to the child; its receipt, or HttpError 500 for an error status or a malformed answer.
  platform::Task<scrivel::CreateMessageResponse> create_message(scrivel::CreateMessageRequest request);

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
};

struct Stopped {
  std::optional<std::string> name;
  trelmont::uuid::Uuid id;
  std::string cwd;
  std::int64_t created = 0;
  std::int64_t updated = 0;
  bool web_search = false;
  // The saved events, as the task's event log (not part of the task's JSON form).
  TaskEvents events;

  // name when set, then id, cwd, status "stopped", created, updated, web_search.
  platform::json::value to_json() const;
};

// A running record is shared: updates of its status and queued messages reach every holder.
using Task = std::variant<std::shared_ptr<Running>, Stopped>;
platform::json::value to_json(const Task& task);
const TaskEvents& task_events(const Task& task);

// The tasks by id in insertion order: a new id goes last, replacing a value keeps its place, an id removed
// and entered again goes last.
class TaskMap {
 public:
  std::size_t size() const { return order_.size(); }
  bool contains(const trelmont::uuid::Uuid& id) const { return values_.contains(id); }
  Task& at(const trelmont::uuid::Uuid& id) { return values_.at(id); }
  const Task& at(const trelmont::uuid::Uuid& id) const { return values_.at(id); }
  Task* find(const trelmont::uuid::Uuid& id);
  // Enters the task unless the id is present; true when it was entered.
  bool emplace(const trelmont::uuid::Uuid& id, Task task);
  void insert_or_assign(const trelmont::uuid::Uuid& id, Task task);
  void erase(const trelmont::uuid::Uuid& id);
  // The tasks in map order (copies: running records stay shared).
  std::vector<Task> values() const;

 private:
  std::vector<trelmont::uuid::Uuid> order_;
  std::unordered_map<trelmont::uuid::Uuid, Task> values_;
};

// Serialises creating or resuming tasks for one working directory, and records the task started there.
struct TaskLock {
  platform::Semaphore permit{1};
  std::shared_ptr<Running> task;
};

}  // namespace scrivel
