#pragma once
// The durable records of a coding session: accepted commands, events, package results and book results go
// to the session's journal, and after each of them (events alone excepted) the snapshot session.json is
// rebuilt from the binding and the replayed journal. A binding without a book root is not attached to a book
// yet: every operation then does nothing.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "clock/clock.hpp"
#include "platform/async.hpp"
#include "platform/json.hpp"

namespace cmd::daemon {

// What the durable records read of a live coding session.
struct ScrivelSessionBinding {
  std::string session_id;
  std::string book_root;  // empty while the session has no book
};

// Builds the snapshot object of a binding at a journal sequence.
using ScrivelSnapshotBuilder =
    std::function<platform::json::value(const ScrivelSessionBinding& binding, std::int32_t journal_sequence)>;

// The clock that stamps the records and the snapshot builder; both outlive every operation.
struct ScrivelRecords {
  const clock_::Clock* clock = &clock_::epoch;
  ScrivelSnapshotBuilder snapshot;
};

// The command record: kind, protocol, session_id, command_id (of the command's packet), created_at (now),
// web_search, planner_mode and the command itself.
platform::json::object scrivel_command_record(const platform::json::object& command,
                                              const ScrivelSessionBinding& binding, std::int64_t now_ms);
// The package-result record: kind, protocol, session_id, command_id, created_at (now) and the normalised
// body.
platform::json::object scrivel_package_result_record(const platform::json::object& body,
                                                     const ScrivelSessionBinding& binding,
                                                     std::int64_t now_ms);

// A command's explicit tool calls: its runtime_tool_calls when non-empty, else those of its packet.
platform::json::array scrivel_runtime_turn_explicit_tool_calls(const platform::json::value& command);
std::string scrivel_package_result_command_id(const platform::json::value& body);
platform::json::object scrivel_package_result_payload(const platform::json::value& body);

// One command record, then one event record per event (in order), then the snapshot.
platform::Task<void> scrivel_persist_command(const ScrivelRecords& records, platform::json::object command,
                                             ScrivelSessionBinding binding,
                                             std::vector<platform::json::object> events);
// One event record; the snapshot is left as it is.
platform::Task<void> scrivel_persist_event(const ScrivelRecords& records, ScrivelSessionBinding binding,
                                           platform::json::object event);
platform::Task<void> scrivel_persist_package_result(const ScrivelRecords& records,
                                                    platform::json::object body,
                                                    ScrivelSessionBinding binding,
                                                    platform::json::object event);
platform::Task<void> scrivel_persist_book_result(const ScrivelRecords& records, platform::json::object result,
                                                 ScrivelSessionBinding binding);
// Rebuilds session.json (2-space JSON) from the binding and the last sequence of the replayed journal.
platform::Task<void> scrivel_persist_session(const ScrivelRecords& records, ScrivelSessionBinding binding);

}  // namespace cmd::daemon
