#pragma once
// The daemon's agent tasks. A stopped task is a saved agent conversation: listed with the other tasks, its
// event history readable, resumable.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "event/event.hpp"
#include "internal/broadcast/broadcast.hpp"
#include "platform/async.hpp"
#include "platform/json.hpp"
#include "trelmont/uuid/uuid.hpp"

namespace cmd::daemon {

// One event of a task's stream: the queued-message list ("tarnwick.queued_messages.synchronized") or one
// event of the agent ("tarnwick").
struct QueuedMessages {
  platform::json::array messages;
};
using ServerStreamEvent = std::variant<QueuedMessages, event::Event>;

struct Stopped {
  std::optional<std::string> name;
  trelmont::uuid::Uuid id;
  std::string cwd;
  std::int64_t created = 0;
  std::int64_t updated = 0;
  bool web_search = false;
  // The saved events, as the task's event log (not part of the task's JSON form).
  internal::broadcast::Broadcast<ServerStreamEvent> events;
};

using Task = std::variant<Stopped>;

// Serialises creating or resuming tasks for one working directory.
using TaskLock = platform::Semaphore;

}  // namespace cmd::daemon
